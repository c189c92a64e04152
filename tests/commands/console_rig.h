// The main window on a recording serial library, virtual time, recording message boxes and
// a settings file in a temporary directory. Port 1 is openable; nothing touches the user's
// settings or a real port.
#ifndef TVM_TESTS_COMMANDS_CONSOLE_RIG_H
#define TVM_TESTS_COMMANDS_CONSOLE_RIG_H

#include "clock.h"
#include "console_services.h"
#include "fake_pcomm.h"
#include "frame_codec.h"
#include "frm_main.h"
#include "message_boxes.h"
#include "ui_frm_main.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QList>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace tvm::test {

struct ShownBox {
    QString text;
    QString title;
    MsgIcon icon;
};

class RecordingMessageBoxes final : public MessageBoxes {
public:
    void Show(QWidget* /*owner*/, const QString& text, const QString& title,
              MsgIcon icon) override {
        shown.append({text, title, icon});
        if (onShow) {
            onShow();
        }
    }
    QList<ShownBox> shown;
    std::function<void()> onShow;  // runs while the "box" is open
};

inline const QString kAppTitle = QStringLiteral("tvm84h-console");

// Hex text such as "01 03 00 00" as bytes, read by Qt rather than by the code under test.
inline ByteBuffer Bytes(const char* hexText) {
    const QByteArray raw = QByteArray::fromHex(hexText);
    return ByteBuffer(raw.begin(), raw.end());
}

// The request text completed with its CRC by the codec (whose CRC is checked on its own
// against frames produced outside this code).
inline ByteBuffer Completed(const QString& requestText) {
    const auto frame = codec::CompleteFrame(requestText.toStdString());
    return frame ? *frame : ByteBuffer{};
}

inline QString HexOf(const ByteBuffer& bytes) {
    return QString::fromStdString(codec::GetHEXString(bytes));
}

class ConsoleRig {
public:
    static constexpr int kPort = 1;

    ConsoleRig() {
        lib.SetOpenable({kPort});
        services.lib = &lib;
        services.clock = &clock;
        services.messages = &boxes;
        const QString file = dir.filePath(QStringLiteral("settings.ini"));
        services.openSettings = [file] {
            return std::make_unique<QSettings>(file, QSettings::IniFormat);
        };
        services.appTitle = kAppTitle;
        window = std::make_unique<frmMain>(services);
        boxes.shown.clear();
    }

    Ui::frmMain& ui() { return window->ui(); }

    bool Open() {
        window->Comm()->OpenComm(kPort, 9600, 0, 0);
        return window->Comm()->PortOpen();
    }

    // Presses the named button as a click of the left mouse button would.
    void Press(const char* name) {
        auto* button = window->findChild<QAbstractButton*>(QLatin1String(name));
        QVERIFY2(button != nullptr, name);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Bytes written to the port since the last call.
    ByteBuffer TakeWritten() {
        ByteBuffer out;
        out.swap(lib.port(kPort).written);
        return out;
    }

    // The device answers with bytes; time runs on until the reply cycle has had its turn.
    void Answer(const ByteBuffer& bytes, std::uint32_t thenMs = 1000) {
        lib.QueueRead(kPort, bytes);
        clock.Advance(thenMs);
    }

    QString Monitor() const { return window->MonitorText(); }

    FakePComm lib;
    VirtualClock clock;
    RecordingMessageBoxes boxes;
    QTemporaryDir dir;
    ConsoleServices services;
    std::unique_ptr<frmMain> window;  // last: goes before the objects it uses
};

}  // namespace tvm::test

#endif  // TVM_TESTS_COMMANDS_CONSOLE_RIG_H
