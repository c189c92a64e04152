/*
 * Takes trend readings by pressing the main window's Command8 (temperature) or Command9 (humidity)
 * button, then waits for the window's RequestSettled report whose code matches that command's
 * pendingCode. At most one read is outstanding: waiting_ holds its channel, and limit_ settles it
 * as missing if no report arrives in time. A press of Close or the loss of the port drops the
 * outstanding read without a Settled and emits Lost.
 */
#include "window_trend_reader.h"

#include "ccomm.h"
#include "commands.h"
#include "frm_main.h"
#include "ui_frm_main.h"

#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

namespace tvm {

WindowTrendReader::WindowTrendReader(frmMain& window, Clock& clock, QObject* parent)
    : TrendReader(parent), window_(window), comm_(window.Comm()), limit_(clock, this) {
    limit_.SetInterval(kSettleLimitMs);
    // OnLimit turns a read still outstanding after kSettleLimitMs into a Missing reading.
    connect(&limit_, &GuiTimer::Tick, this, &WindowTrendReader::OnLimit);
    connect(&window_, &frmMain::RequestSettled, this, &WindowTrendReader::OnRequestSettled);
    connect(window_.ui().cmdClosePort, &QPushButton::clicked, this,
            [this] { Abandon(QStringLiteral("the serial port was closed")); });
    if (comm_ != nullptr) {
        // comm_ is a QPointer, so the handler checks it again and names port 0 once the port
        // object is gone.
        connect(comm_.data(), &cComm::OnLost, this, [this] {
            Abandon(QStringLiteral("the serial port COM%1 was lost")
                        .arg(comm_ != nullptr ? comm_->CommSettings().PortNo : 0));
        });
    }
}

const CommandSpec& WindowTrendReader::ReadCommand(trend::Channel channel) {
    const CommandSpec* spec =
        commands::FindCommand(channel == trend::Channel::Temperature ? "Command8" : "Command9");
    Q_ASSERT(spec != nullptr);
    return *spec;
}

QString WindowTrendReader::Unavailable() const {
    if (comm_ == nullptr || !comm_->PortOpen()) {
        return QStringLiteral("the serial port is not open; open it in the main window first");
    }
    const QString station = window_.ui().Slaveaddr->text();
    if (!commands::EncodeStation(station)) {
        return QStringLiteral("the station address \"%1\" is not a number from %2")
            .arg(station.trimmed(), commands::AcceptedRange(ValueEncoding::None));
    }
    return {};
}

QString WindowTrendReader::Source() const {
    QStringList parts;
    if (comm_ != nullptr) {
        parts << QStringLiteral("COM%1").arg(comm_->CommSettings().PortNo);
    }
    if (const std::optional<QString> station =
            commands::EncodeStation(window_.ui().Slaveaddr->text())) {
        // The encoded station is hex text, so "0A" gives station 10.
        parts << QStringLiteral("station %1").arg(station->toInt(nullptr, 16));
    }
    return parts.join(QStringLiteral("  "));
}

int WindowTrendReader::Station() const {
    const std::optional<QString> station = commands::EncodeStation(window_.ui().Slaveaddr->text());
    // -1 stands for no usable station number in the box.
    return station ? station->toInt(nullptr, 16) : -1;
}

void WindowTrendReader::Read(trend::Channel channel) {
    const CommandSpec& spec = ReadCommand(channel);
    auto* button = window_.findChild<QPushButton*>(QLatin1String(spec.button));
    // waiting_ and the timer are set before the click, so any report the click produces finds a
    // read to settle.
    waiting_ = channel;
    limit_.Start();
    // Without the button nothing is sent, and the limit timer settles the read as Missing.
    if (button != nullptr) {
        button->click();
    }
}

void WindowTrendReader::OnRequestSettled(const ReplyOutcome& outcome) {
    // A report is matched only by the pending code of the awaited channel's command.
    if (!waiting_ || outcome.code != ReadCommand(*waiting_).pendingCode) {
        return;  // a request of the operator's, or a report that came after the limit
    }
    trend::Reading reading;
    switch (outcome.status) {
        case ReplyStatus::Answered:
            reading = trend::Reading::FromRegister(outcome.value);
            break;
        case ReplyStatus::Exception:
            reading = trend::Reading::Refused(outcome.exception);
            break;
        case ReplyStatus::NoReply:
            reading = trend::Reading::Missing();
            break;
    }
    const trend::Channel channel = *waiting_;
    // State is cleared before the emit, so a Settled handler may call Read again at once.
    waiting_.reset();
    limit_.Stop();
    emit Settled(channel, reading);
}

void WindowTrendReader::OnLimit() {
    limit_.Stop();
    if (!waiting_) {
        return;
    }
    const trend::Channel channel = *waiting_;
    waiting_.reset();
    emit Settled(channel, trend::Reading::Missing());
}

void WindowTrendReader::Abandon(const QString& why) {
    // Drops the outstanding read without emitting Settled for it.
    waiting_.reset();
    limit_.Stop();
    emit Lost(why);
}

}  // namespace tvm
