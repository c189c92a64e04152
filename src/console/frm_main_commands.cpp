// The command buttons, SendCommand and the reply cycle of the main window. Every button is
// driven by its row of the command table; every reply by its row of the decode table.
#include "commands.h"
#include "filled_circle.h"
#include "frm_main.h"
#include "global.h"
#include "message_boxes.h"
#include "modbus.h"
#include "registers.h"
#include "reply_check.h"
#include "ui_frm_main.h"
#include "values.h"

#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <limits>
#include <utility>

namespace tvm {
namespace {

// Runs a handler when its watched widget loses the input focus (the moment a value is
// validated), and lets the event go on.
class FocusOutWatch final : public QObject {
public:
    FocusOutWatch(std::function<void()> handler, QObject* parent)
        : QObject(parent), handler_(std::move(handler)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            handler_();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> handler_;
};

// Position of the list's selected entry, or -1. In an editable list, text typed over the
// selection that no longer matches its entry counts as no selection.
int SelectedPosition(const QComboBox& list) {
    const int index = list.currentIndex();
    if (index < 0) {
        return -1;
    }
    if (list.isEditable() && list.currentText() != list.itemText(index)) {
        return -1;
    }
    return index;
}

}  // namespace

void frmMain::ConnectCommandButtons() {
    // The window's handlers come first on both objects: the search connects later and its
    // tick handler has to run after this one.
    connect(oComm.get(), &cComm::OnComm, this, &frmMain::oComm_OnComm);
    connect(Timer1, &GuiTimer::Tick, this, &frmMain::Timer1_Timer);
    replyDeadline_ = new GuiTimer(*services_.clock, this);
    connect(replyDeadline_, &GuiTimer::Tick, this, &frmMain::ReplyDeadline_Timer);
    lateGuard_ = new GuiTimer(*services_.clock, this);
    connect(lateGuard_, &GuiTimer::Tick, this, &frmMain::LateGuard_Timer);

    // Every button and field the tables name is looked up once, here: a name missing from
    // the form stops a debug build at load instead of a click doing nothing.
    const auto fieldOf = [this](const char* name) -> QWidget* {
        if (name == nullptr) {
            return nullptr;
        }
        auto* field = findChild<QWidget*>(QLatin1String(name));
        Q_ASSERT_X(field != nullptr, "ConnectCommandButtons", name);
        return field;
    };
    for (const CommandSpec& spec : commands::CommandTable()) {
        auto* button = findChild<QPushButton*>(QLatin1String(spec.button));
        Q_ASSERT_X(button != nullptr, "ConnectCommandButtons", spec.button);
        if (button == nullptr) {
            continue;
        }
        const CommandSpec* row = &spec;
        QWidget* field = fieldOf(spec.field);
        connect(button, &QPushButton::clicked, this,
                [this, row, field] { Command_Click(*row, field); });
    }
    for (const DecodeSpec& spec : commands::DecodeTable()) {
        decodeFields_.emplace_back(spec.code, fieldOf(spec.field));
    }

    // Typed text never becomes a new entry: an editable list offers its own entries only.
    for (QComboBox* list : findChildren<QComboBox*>()) {
        if (list->isEditable()) {
            list->setInsertPolicy(QComboBox::NoInsert);
        }
    }

    // The baud-rate guard: on every change of the selection (the program's too), on a text
    // change and when the list loses the focus.
    connect(ui_->bt, &QComboBox::currentIndexChanged, this, &frmMain::bt_Guard);
    connect(ui_->bt, &QComboBox::currentTextChanged, this, &frmMain::bt_Guard);
    ui_->bt->installEventFilter(new FocusOutWatch([this] { bt_Guard(); }, ui_->bt));
}

void frmMain::bt_Guard() {
    if (ui_->bt->currentIndex() == commands::kBaudPositionUnsupported) {
        ui_->bt->setCurrentIndex(commands::kBaudPositionFallback);
    }
}

void frmMain::RefuseNumber(const QWidget* field, const QString& range) {
    const auto* frame = qobject_cast<const QGroupBox*>(field->parentWidget());
    const QString name = frame != nullptr ? frame->title() : field->objectName();
    services_.messages->Show(this,
                             QStringLiteral("%1: please enter a number from %2").arg(name, range),
                             services_.appTitle, MsgIcon::Information);
}

void frmMain::Command_Click(const CommandSpec& spec, QWidget* field) {
    if (spec.prepares == Prepare::ZeroText) {
        if (auto* box = qobject_cast<QLineEdit*>(field)) {
            box->setText(QStringLiteral("0"));
        }
        return;
    }

    QString value;
    if (spec.encoding == ValueEncoding::ListPosition) {
        const auto* list = qobject_cast<const QComboBox*>(field);
        const int position = list != nullptr ? SelectedPosition(*list) : -1;
        if (position < 0) {
            services_.messages->Show(this, QStringLiteral("Please choose first\r\n"),
                                     services_.appTitle, MsgIcon::None);
            return;
        }
        value = commands::HexByte(static_cast<std::uint32_t>(position));
    }

    const auto station = commands::EncodeStation(ui_->Slaveaddr->text());
    if (!station) {
        RefuseNumber(ui_->Slaveaddr, commands::AcceptedRange(ValueEncoding::None));
        return;
    }

    switch (spec.encoding) {
        case ValueEncoding::Whole16:
        case ValueEncoding::Tenths16:
        case ValueEncoding::DeviceAddress: {
            const auto* box = qobject_cast<const QLineEdit*>(field);
            const auto typed =
                box != nullptr ? commands::EncodeTyped(spec.encoding, box->text()) : std::nullopt;
            if (!typed) {
                RefuseNumber(field, commands::AcceptedRange(spec.encoding));
                return;
            }
            value = *typed;
            break;
        }
        case ValueEncoding::Guard:
            value = commands::HexWord(spec.value);
            break;
        case ValueEncoding::None:
        case ValueEncoding::ListPosition:
            break;
    }

    if (spec.setsPendingCode) {
        PendingCode = spec.pendingCode;
    }
    switch (spec.prepares) {
        case Prepare::BlankText:
            if (auto* box = qobject_cast<QLineEdit*>(field)) {
                box->setText(QStringLiteral(" "));
            }
            break;
        case Prepare::ClearList:
            if (auto* list = qobject_cast<QComboBox*>(field)) {
                list->setCurrentIndex(-1);
            }
            break;
        case Prepare::ButtonFace:
            if (auto* circle = qobject_cast<FilledCircle*>(field)) {
                circle->SetFillColor(circle->palette().color(QPalette::Button));
            }
            break;
        case Prepare::Nothing:
        case Prepare::ZeroText:
            break;
    }
    SendCommand(*station + commands::FixedText(spec) + value);
}

void frmMain::SendCommand(const QString& text) {
    const auto frame = codec::CompleteFrame(text.toStdString());
    Q_ASSERT_X(frame.has_value(), "SendCommand", "request texts are built from the tables");
    if (!frame) {
        return;
    }
    if (oComm == nullptr || !oComm->PortOpen()) {
        services_.messages->Show(this, QStringLiteral("Serial port not open!"), services_.appTitle,
                                 MsgIcon::Information);
        return;
    }
    // A half-duplex line carries one request at a time: a press while one is under way (or
    // while the line is guarded after one was given up) goes out when the line is free.
    if (requests_.waiting || requests_.givenUp || !requests_.queued.empty()) {
        if (requests_.queued.size() >= kMaxQueued) {
            if (AllowMonitor) {
                AddMonitorLine(QStringLiteral("not sent (%1 requests are waiting):%2")
                                   .arg(kMaxQueued)
                                   .arg(QString::fromStdString(codec::GetHEXString(*frame))));
            }
            return;
        }
        requests_.queued.push_back({*frame, PendingCode});
        return;
    }
    Transmit(*frame, PendingCode);
}

void frmMain::Transmit(const ByteBuffer& frame, std::int32_t code) {
    // A frame that did not leave whole (the adapter was pulled mid-write) is not logged as
    // sent; the connection reports the loss at its next poll.
    if (!oComm->SendData(frame)) {
        if (AllowMonitor) {
            AddMonitorLine(QStringLiteral("not sent (write failed):") +
                           QString::fromStdString(codec::GetHEXString(frame)));
        }
        return;
    }
    if (AllowMonitor) {
        AddMonitorLine(QStringLiteral("sending:") +
                       QString::fromStdString(codec::GetHEXString(frame)));
    }
    if (const auto request = device::DecodeRequest(frame)) {
        const int deadlineMs = ReplyDeadlineMs(oComm->Line(), *request);
        requests_.waiting.emplace(
            WaitingRequest{device::PendingRequest(*request, requests_.echo), code, deadlineMs});
        replyDeadline_->SetInterval(deadlineMs);
        replyDeadline_->Start();
    }
}

void frmMain::SendQueued() {
    while (!requests_.waiting && !requests_.givenUp && !requests_.queued.empty()) {
        if (oComm == nullptr || !oComm->PortOpen()) {
            requests_.queued.clear();
            return;
        }
        const QueuedPress next = requests_.queued.front();
        requests_.queued.pop_front();
        Transmit(next.frame, next.code);
    }
}

bool frmMain::GuardMayGrow() const {
    const std::uint32_t elapsed = services_.clock->GetTickCount() - requests_.givenUpTick;
    return elapsed + static_cast<std::uint32_t>(lateGuard_->Interval()) <
           2 * static_cast<std::uint32_t>(lateGuard_->Interval());
}

void frmMain::LateGuard_Timer() {
    lateGuard_->Stop();
    if (!requests_.givenUp) {
        return;
    }
    // Bytes still gathering are heard first (ProcessResponse starts the quiet time again).
    if (oComm != nullptr && oComm->PortOpen() && (Timer1->Enabled() || oComm->DataLen() > 0) &&
        GuardMayGrow()) {
        lateGuard_->Start();
        return;
    }
    requests_.givenUp.reset();
    SendQueued();
}

void frmMain::ForgetLine() {
    requests_.queued.clear();
    requests_.givenUp.reset();
    requests_.echo.Forget();
    if (lateGuard_ != nullptr) {
        lateGuard_->Stop();
    }
}

void frmMain::oComm_OnComm() {
    if (PendingCode == commands::kCycleOff) {
        return;
    }
    Timer1->Stop();
    Timer1->Start();
}

void frmMain::Timer1_Timer() {
    Timer1->Stop();
    if (PendingCode != commands::kCycleOff) {
        ProcessResponse();
    }
}

void frmMain::ProcessResponse() {
    if (PendingCode == commands::kCycleOff || oComm == nullptr || oComm->DataLen() == 0) {
        return;
    }
    const ByteBuffer burst = oComm->GetData();
    device::PendingRequest* pending = requests_.waiting ? &requests_.waiting->pending : nullptr;
    const bool guarded = pending == nullptr && requests_.givenUp.has_value();
    const BurstReport report =
        AssessBurst(burst, pending, guarded ? requests_.givenUp : std::nullopt);
    if (guarded && GuardMayGrow()) {
        lateGuard_->Start();  // bytes were heard: the quiet time starts again
    }
    const auto log = [this](const QStringList& lines) {
        if (AllowMonitor) {
            for (const QString& line : lines) {
                AddMonitorLine(line);
            }
        }
    };
    log(report.before);
    if (!report.frame) {
        return;
    }
    reply_ = *report.frame;
    // The frame as taken now: a message box of the decode lets other events run meanwhile.
    const QString frameText = QString::fromStdString(codec::GetHEXString(reply_));
    const device::Reply& reply = report.reply;
    switch (report.verdict) {
        case device::Verdict::Provisional:
            // A write's one copy while the line's echo is unknown: taken as the answer, at the
            // settle cycle's pace. A line known to echo (from a read) waits for the second.
        case device::Verdict::Answered: {
            // Settled before the decode: a second copy arriving while the decode's message box
            // is open then answers nothing.
            const std::int32_t code = requests_.waiting->code;
            SettleRequest(ReplyStatus::Answered, reply.values.front());
            DecodeReply(code);
            break;
        }
        case device::Verdict::Refused:
            SettleRequest(ReplyStatus::Exception, 0, reply.exception);
            break;
        case device::Verdict::Waiting:
            break;
    }
    if (AllowMonitor) {
        AddMonitorLine(QStringLiteral("receive: \r\n") + frameText);
    }
    log(report.after);
    ReportSettled();
}

void frmMain::ReplyDeadline_Timer() {
    replyDeadline_->Stop();
    if (!requests_.waiting) {
        return;
    }
    // A burst still gathering or settling may be the reply: look again when it has had its turn.
    const bool open = oComm != nullptr && oComm->PortOpen();
    if (PendingCode != commands::kCycleOff && open && (Timer1->Enabled() || oComm->DataLen() > 0)) {
        replyDeadline_->SetInterval(kReplyGraceMs / 2);
        replyDeadline_->Start();
        return;
    }
    const device::Outcome outcome = requests_.waiting->pending.GiveUp();
    const std::int32_t code = requests_.waiting->code;
    if (outcome.Answered()) {
        // A write's one copy while the line's echo is unknown: no second copy came, so it was
        // the module's reply.
        reply_ = device::EncodeRequest(outcome.request);
        SettleRequest(ReplyStatus::Answered, outcome.values.front());
        DecodeReply(code);
    } else {
        const int deadlineMs = requests_.waiting->deadlineMs;
        const bool tell = PendingCode != commands::kCycleOff && open;
        SettleRequest(ReplyStatus::NoReply);
        if (tell && AllowMonitor) {
            AddMonitorLine(QString::fromStdString(device::NoReplyText(outcome.request.station)));
        }
        if (open) {
            // Its reply may still come, and would answer the next request.
            requests_.givenUp = outcome.request;
            requests_.givenUpTick = services_.clock->GetTickCount();
            lateGuard_->SetInterval(
                static_cast<int>(device::LateGuardUs(std::int64_t{deadlineMs} * 1000) / 1000));
            lateGuard_->Start();
        }
    }
    ReportSettled();
}

void frmMain::SettleRequest(ReplyStatus status, std::uint16_t value, std::uint8_t exception) {
    if (!requests_.waiting) {
        return;
    }
    ReplyOutcome outcome;
    outcome.status = status;
    outcome.code = requests_.waiting->code;
    outcome.request = requests_.waiting->pending.Get();
    outcome.value = value;
    outcome.exception = exception;
    requests_.waiting.reset();
    replyDeadline_->Stop();
    requests_.unreported = outcome;
}

void frmMain::ReportSettled() {
    SendQueued();
    if (!requests_.unreported) {
        return;
    }
    const ReplyOutcome outcome = *requests_.unreported;
    requests_.unreported.reset();
    emit RequestSettled(outcome);
}

void frmMain::DecodeReply(std::int32_t code) {
    const DecodeSpec* spec = commands::FindDecode(code);
    if (spec == nullptr) {
        return;  // log only
    }
    QWidget* field = nullptr;
    for (const auto& [decodeCode, decodeField] : decodeFields_) {
        if (decodeCode == code) {
            field = decodeField;
        }
    }
    const auto has = [this](std::size_t position) { return position < reply_.size(); };
    const std::uint8_t* bytes = reply_.data();
    constexpr std::size_t kHigh = commands::kReplyValueHigh;
    constexpr std::size_t kLow = commands::kReplyValueLow;

    switch (spec->kind) {
        case DecodeKind::Measured:
        case DecodeKind::SignedTenths: {
            // Without byte 4 there is no value: the field stays as the Read button left it.
            if (!has(kLow)) {
                break;
            }
            codec::byte_to_Integer(lastSignedValue_, bytes[kHigh], bytes[kLow]);
            const auto tenths = static_cast<std::int32_t>(lastSignedValue_);
            const bool error = spec->kind == DecodeKind::Measured && tenths == device::kSensorError;
            if (auto* box = qobject_cast<QLineEdit*>(field)) {
                box->setText(error ? QString::fromUtf8(device::kSensorErrorText)
                                   : commands::FormatTenths(tenths));
            }
            break;
        }
        case DecodeKind::Unsigned16:
            if (auto* box = qobject_cast<QLineEdit*>(field); box != nullptr && has(kLow)) {
                box->setText(QString::number(bytes[kHigh] * 256 + bytes[kLow]));
            }
            break;
        case DecodeKind::LowByte:
            if (auto* box = qobject_cast<QLineEdit*>(field); box != nullptr && has(kLow)) {
                box->setText(QString::number(bytes[kLow]));
            }
            break;
        case DecodeKind::ListPosition:
            if (auto* list = qobject_cast<QComboBox*>(field);
                list != nullptr && has(kLow) && bytes[kLow] < list->count()) {
                list->setCurrentIndex(bytes[kLow]);
            }
            break;
        case DecodeKind::FillColour:
            if (auto* circle = qobject_cast<FilledCircle*>(field); circle != nullptr && has(kLow)) {
                circle->SetFillColor(commands::FillColourOf(bytes[kLow]));
            }
            break;
        case DecodeKind::ResetEcho:
            if (has(commands::kReplyEchoLow) && bytes[kLow] == (device::kResetGuard >> 8) &&
                bytes[commands::kReplyEchoLow] == (device::kResetGuard & 0xFF)) {
                services_.messages->Show(this, QStringLiteral("Reset successful"),
                                         services_.appTitle, MsgIcon::None);
            }
            break;
    }
}

}  // namespace tvm
