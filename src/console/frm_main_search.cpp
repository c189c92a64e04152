// The window's side of the automatic search: Command1 starts a search on a fresh detector
// that borrows oComm and Timer1; the detector's four events are written to the monitor, and
// the port and rate that drew a reply are selected in ComboPort and Combt.
#include "frm_main.h"

#include "cautocomm.h"
#include "commands.h"
#include "ui_frm_main.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

namespace tvm {
namespace {

// Function 03 to station 0, reading 5 registers from register 0; the CRC is added on top.
constexpr const char* kProbeRequest = "00 03 00 00 00 05";

// Position of the first entry of list whose text, read as a whole number, equals value;
// -1 when there is none.
int FindNumber(const QComboBox& list, std::int32_t value) {
    for (int i = 0; i < list.count(); ++i) {
        bool ok = false;
        const qlonglong n = list.itemText(i).trimmed().toLongLong(&ok);
        if (ok && n == value) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void frmMain::ConnectSearch() {
    connect(ui_->Command1, &QPushButton::clicked, this, &frmMain::Command1_Click);
}

void frmMain::ReleaseAutoComm() {
    if (!oAC) {
        return;
    }
    cAutoComm* detector = oAC.release();
    detector->Detach();
    disconnect(detector, nullptr, this, nullptr);
    // Parented to the window so that it goes with the window if no event loop runs again.
    detector->setParent(this);
    detector->deleteLater();
}

void frmMain::Command1_Click() {
    ui_->CH1->setText(QStringLiteral(" "));
    ui_->bt->setCurrentIndex(0);
    ui_->just1->setText(QStringLiteral(" "));
    ui_->fhGPRSaddr->setText(QStringLiteral(" "));
    const ByteBuffer probe = codec::CompleteFrame(kProbeRequest).value_or(ByteBuffer{});
    ui_->Command1->setEnabled(false);
    PendingCode = commands::kCycleOff;

    ReleaseAutoComm();
    oAC = std::make_unique<cAutoComm>(*services_.clock);
    cAutoComm* detector = oAC.get();
    connect(detector, &cAutoComm::StartDetect, this, &frmMain::oAC_StartDetect);
    connect(detector, &cAutoComm::EndDetect, this, &frmMain::oAC_EndDetect);
    connect(detector, &cAutoComm::RecvData, this, &frmMain::oAC_RecvData);
    connect(detector, &cAutoComm::AllOK, this, &frmMain::oAC_AllOK);
    detector->InitComm(oComm.get(), Timer1, probe);
    detector->StartAutoDetect();
}

void frmMain::oAC_StartDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate) {
    AddMonitorLine(
        QStringLiteral("开始检测: COM-%1, 波特率 = %2").arg(CurCommPort).arg(CurBaudrate));
}

void frmMain::oAC_EndDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate, bool isOK) {
    AddMonitorLine(QStringLiteral("完成检测: COM-%1, 波特率 = %2, %3")
                       .arg(CurCommPort)
                       .arg(CurBaudrate)
                       .arg(isOK ? QStringLiteral("通讯正常") : QStringLiteral("通讯超时")));
}

void frmMain::oAC_RecvData(ByteBuffer& outData, bool& isContinue) {
    AddMonitorLine(QStringLiteral("receive: \r\n    ") +
                   QString::fromStdString(codec::GetHEXString(outData)));
    isContinue = false;
    if (!oAC) {
        return;
    }
    const int port = ui_->ComboPort->findText(QStringLiteral("COM%1").arg(oAC->ComPort()),
                                              Qt::MatchFixedString | Qt::MatchCaseSensitive);
    if (port >= 0) {
        ui_->ComboPort->setCurrentIndex(port);
    }
    const int rate = FindNumber(*ui_->Combt, oAC->Baudrate());
    if (rate >= 0) {
        ui_->Combt->setCurrentIndex(rate);
    }
}

void frmMain::oAC_AllOK() {
    AddMonitorLine(QStringLiteral("检测完成!"));
    // The detector raised this event and is still on the stack: deferred release.
    ReleaseAutoComm();
    ui_->Command1->setEnabled(true);
    // A search ends with the port closed. Open pressed during the search may have shown the
    // probe's port as open (and a probe's port may have vanished meanwhile): the port
    // controls show the port-closed state again.
    SetButtonState();
    ui_->Combt->setEnabled(true);
    ui_->StopBit->setEnabled(true);
    ui_->Parity->setEnabled(true);
}

}  // namespace tvm
