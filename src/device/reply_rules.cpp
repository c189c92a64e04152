#include "reply_rules.h"

#include "registers.h"

#include <algorithm>

namespace tvm::device {
namespace {

// Where frame's bytes stand in burst, at from or later.
std::optional<std::size_t> FindCopy(std::span<const std::uint8_t> burst,
                                    std::span<const std::uint8_t> frame, std::size_t from = 0) {
    if (from > burst.size()) {
        return std::nullopt;
    }
    const auto it = std::search(burst.begin() + static_cast<std::ptrdiff_t>(from), burst.end(),
                                frame.begin(), frame.end());
    if (it == burst.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - burst.begin());
}

Assessment Judged(const Reply& reply) {
    Assessment a;
    a.reply = reply;
    a.verdict = reply.kind == ReplyKind::Exception ? Verdict::Refused : Verdict::Answered;
    return a;
}

}  // namespace

void LineEcho::SetMode(EchoMode mode) {
    mode_ = mode;
    learned_.reset();
}

std::optional<bool> LineEcho::Echoes() const {
    switch (mode_) {
        case EchoMode::On:
            return true;
        case EchoMode::Off:
            return false;
        case EchoMode::Auto:
            break;
    }
    return learned_;
}

void LineEcho::Learn(bool echoes) {
    if (mode_ == EchoMode::Auto) {
        learned_ = echoes;
    }
}

Outcome OutcomeOf(const Request& request, const Reply& reply) {
    Outcome o;
    o.request = request;
    o.values = reply.values;
    switch (reply.kind) {
        case ReplyKind::Values: {
            const RegisterSpec* spec = FindRegister(request.reg);
            const bool fault = spec != nullptr && spec->measured && !reply.values.empty() &&
                               static_cast<std::int16_t>(reply.values.front()) == kSensorError;
            o.kind = fault ? OutcomeKind::SensorError : OutcomeKind::Value;
            break;
        }
        case ReplyKind::Echo:
            o.kind = OutcomeKind::Written;
            break;
        case ReplyKind::Exception:
            o.kind = OutcomeKind::Exception;
            o.exception = reply.exception;
            break;
        case ReplyKind::None:
            o.kind = OutcomeKind::NoReply;
            break;
    }
    return o;
}

std::string Describe(const Outcome& outcome) {
    const auto words = [&outcome] {
        std::string text;
        for (const std::uint16_t v : outcome.values) {
            text += (text.empty() ? "" : ", ") + std::to_string(v);
        }
        return text;
    };
    switch (outcome.kind) {
        case OutcomeKind::Value:
            return "value " + words();
        case OutcomeKind::SensorError:
            return "sensor error";
        case OutcomeKind::Written:
            return "written " + words();
        case OutcomeKind::Exception:
            return DescribeException(outcome.exception);
        case OutcomeKind::Mismatch:
            return outcome.why;
        case OutcomeKind::NoReply:
            break;
    }
    return "no reply";
}

std::string NoReplyText(std::uint8_t station) {
    const std::string from =
        station == 0 ? std::string("any station") : "station " + std::to_string(station);
    return "no reply from " + from + " (check port, baud rate, parity and station)";
}

std::string LateText(std::uint8_t station) {
    return "late reply from station " + std::to_string(station) + ", ignored";
}

PendingRequest::PendingRequest(const Request& request, LineEcho& echo)
    : request_(request), frame_(EncodeRequest(request)), echo_(echo) {}

Assessment PendingRequest::Look(std::span<const std::uint8_t> burst) const {
    const std::optional<std::size_t> echoAt = FindCopy(burst, frame_);
    const auto with = [&echoAt](Assessment a) {
        a.echoAt = echoAt;
        return a;
    };
    Reply reply = FindReply(burst, request_);
    if (reply.kind == ReplyKind::None) {
        return with({});
    }
    if (request_.function == Function::ReadHolding || reply.kind == ReplyKind::Exception) {
        return with(Judged(reply));
    }
    // A write's copy: the echo or the answer.
    const std::optional<bool> echoes = echo_.Echoes();
    if (echoes == false || (echoes == true && echoSeen_)) {
        return with(Judged(reply));
    }
    const Reply second = FindReply(burst, request_, reply.offset + reply.length);
    if (second.kind != ReplyKind::None) {
        return with(Judged(second));  // echo, then the answer (or an exception)
    }
    if (echoes == true) {
        return with({});  // the echo alone
    }
    if (provisional_) {
        return with(Judged(reply));  // the second copy, in a burst of its own
    }
    Assessment a = Judged(reply);
    a.verdict = Verdict::Provisional;
    return with(a);
}

Assessment PendingRequest::Feed(std::span<const std::uint8_t> burst) {
    Assessment a = Look(burst);
    const bool echoFirst =
        a.echoAt && (a.verdict == Verdict::Waiting || *a.echoAt < a.reply.offset);
    switch (a.verdict) {
        case Verdict::Answered:
            if (request_.function == Function::ReadHolding) {
                echo_.Learn(echoFirst || echoSeen_);
            } else if (echoFirst || provisional_) {
                echo_.Learn(true);
            }
            break;
        case Verdict::Provisional:
            provisional_ = a.reply;
            break;
        case Verdict::Waiting:
            // A read request coming back unchanged can never be its own reply (a read reply
            // carries a byte count): the line echoes, whether or not a reply follows.
            if (request_.function == Function::ReadHolding && a.echoAt) {
                echo_.Learn(true);
            }
            if (!burst.empty()) {
                a.mismatch = DescribeMismatch(burst, request_);
                // Anything but our own echo is worth telling when the request is given up.
                if (!echoFirst || burst.size() != frame_.size()) {
                    mismatch_ = a.mismatch;
                }
            }
            break;
        case Verdict::Refused:
            if (request_.function == Function::ReadHolding && echoFirst) {
                echo_.Learn(true);
            }
            break;
    }
    echoSeen_ = echoSeen_ || echoFirst;
    return a;
}

Outcome PendingRequest::GiveUp() const {
    if (provisional_) {
        return OutcomeOf(request_, *provisional_);
    }
    Outcome o;
    o.request = request_;
    if (mismatch_) {
        o.kind = OutcomeKind::Mismatch;
        o.mismatch = mismatch_->kind;
        o.why = mismatch_->why;
    }
    return o;
}

std::int64_t ReplyDeadlineUs(const LineSettings& line, const Request& request,
                             std::int64_t timeoutUs) {
    const LineTiming t = LineTiming::Of(line);
    return t.WireUs(kRequestLength) + timeoutUs +
           t.WireUs(std::max(ReplyLength(request), kExceptionLength));
}

std::int64_t LateGuardUs(std::int64_t timeoutUs) {
    return 2 * std::max<std::int64_t>(timeoutUs, 0);
}

void LateGuard::Arm(const Request& givenUp, std::int64_t nowUs, std::int64_t timeoutUs,
                    std::int64_t firstSendUs, int sends) {
    armed_ = true;
    givenUp_ = givenUp;
    quietSinceUs_ = nowUs;
    armedUs_ = nowUs;
    lastDueUs_ = nowUs;
    firstSendUs_ = std::min(firstSendUs, nowUs);
    sends_ = std::max(sends, 1);
    heard_ = 0;
    guardUs_ = LateGuardUs(timeoutUs);
}

bool LateGuard::Heard(std::int64_t nowUs) {
    if (!Holds(nowUs)) {
        return false;
    }
    const std::int64_t horizon = std::max(armedUs_, lastDueUs_) + guardUs_;
    if (nowUs > horizon) {
        return true;  // noise: no reply comes this late
    }
    quietSinceUs_ = std::max(quietSinceUs_, nowUs);
    ++heard_;
    if (heard_ == 1) {
        lastDueUs_ = std::max(lastDueUs_, firstSendUs_ + sends_ * (nowUs - firstSendUs_));
    } else if (heard_ == sends_) {
        lastDueUs_ = nowUs;  // every copy has had its reply; what follows is no reply
    }
    return true;
}

std::int64_t LateGuard::ClearAtUs() const {
    return armed_ ? std::max(quietSinceUs_, lastDueUs_) + guardUs_ : 0;
}

bool LateGuard::Holds(std::int64_t nowUs) {
    if (armed_ && nowUs >= ClearAtUs()) {
        armed_ = false;
    }
    return armed_;
}

}  // namespace tvm::device
