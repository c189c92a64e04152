#include "transaction.h"

#include <algorithm>
#include <array>

namespace tvm::master {
namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
    return codec::GetHEXString(ByteBuffer(bytes.begin(), bytes.end()));
}

bool Retryable(Status status) {
    return status == Status::NoReply || status == Status::BadCrc ||
           status == Status::OtherStation || status == Status::Unexpected;
}

// Most bytes one step takes from the port: a line flooded with bytes cannot hold it up.
constexpr std::size_t kMaxDrainBytes = 4096;

// Logs bytes heard while no request waits: late while the guard holds, else skipped.
void LogStale(Link& link, const ByteBuffer& stale, std::int64_t nowUs) {
    device::LateGuard& guard = link.Guard();
    if (guard.Heard(nowUs)) {
        const device::Reply late = device::FindReply(stale, guard.GivenUp());
        if (late.kind != device::ReplyKind::None) {
            link.CountLateReply();
            link.NoteTurnaround(nowUs - guard.FirstSendUs());
        }
        link.Log(device::LateText(late.kind != device::ReplyKind::None ? late.station
                                                                       : guard.GivenUp().station) +
                 ": " + Hex(stale));
    } else {
        link.Log([&] { return "skipped: " + Hex(stale); });
    }
    link.MarkActivity(nowUs);
}

}  // namespace

int DrainPort(Link& link, ByteBuffer& out) {
    std::array<char, 256> chunk{};
    std::size_t taken = 0;
    while (taken < kMaxDrainBytes) {
        const int n =
            link.Pcomm().sio_read(link.Port(), chunk.data(), static_cast<int>(chunk.size()));
        if (n < 0) {
            return n;
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(chunk.data()),
                   reinterpret_cast<const std::uint8_t*>(chunk.data()) + n);
        taken += static_cast<std::size_t>(n);
    }
    return kSioOk;
}

Status StatusOf(const device::Outcome& outcome) {
    switch (outcome.kind) {
        case device::OutcomeKind::Value:
        case device::OutcomeKind::SensorError:
        case device::OutcomeKind::Written:
            return Status::Ok;
        case device::OutcomeKind::Exception:
            return Status::Exception;
        case device::OutcomeKind::NoReply:
            return Status::NoReply;
        case device::OutcomeKind::Mismatch:
            break;
    }
    switch (outcome.mismatch) {
        case device::MismatchKind::BadCrc:
            return Status::BadCrc;
        case device::MismatchKind::OtherStation:
            return Status::OtherStation;
        case device::MismatchKind::OtherFunction:
        case device::MismatchKind::OtherFrame:
            break;
    }
    return Status::Unexpected;
}

Link::Link(PComm& pcomm, int port, const LineSettings& line)
    : pcomm_(pcomm), port_(port), line_(line), timing_(LineTiming::Of(line)) {}

void Link::SetLine(const LineSettings& line) {
    line_ = line;
    timing_ = LineTiming::Of(line);
}

void Link::Log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

std::int64_t Link::LineTimeoutUs() const {
    const std::int64_t shown = std::min(2 * slowestAnswerUs_, kMaxLearnedTimeoutUs);
    return timing_.t35Us + std::max(allowanceUs_, shown);
}

void Link::MarkActivity(std::int64_t us) {
    lastActivityUs_ = std::max(lastActivityUs_, us);
}

Exchange::Exchange(Link& link, const device::Request& request, const ExchangeOptions& options)
    : link_(link), request_(request), options_(options) {
    options_.retries = std::max(options_.retries, 0);
    outcome_.request = request;
}

int Exchange::Drain(ByteBuffer& out) {
    return DrainPort(link_, out);
}

bool Exchange::Finish(Status status, std::string detail) {
    outcome_.status = status;
    outcome_.detail = std::move(detail);
    outcome_.received = burst_;
    phase_ = Phase::Done;
    return true;
}

bool Exchange::Send(std::int64_t nowUs) {
    const ByteBuffer frame = device::EncodeRequest(request_);
    const int written = link_.Pcomm().sio_write(
        link_.Port(), reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
    if (written == kSioDeviceLost) {
        return Finish(Status::PortLost, "the port went away");
    }
    if (written != static_cast<int>(frame.size())) {
        return Finish(Status::PortError, written < 0 ? "the port is not open"
                                                     : "the request could not be sent in time");
    }
    link_.Log([&] { return "sending:" + Hex(frame); });
    link_.Guard().Clear();  // from here on, what comes is this request's to judge
    if (outcome_.attempts == 1) {
        firstSendUs_ = nowUs;
    }
    const LineTiming& t = link_.Timing();
    sendEndUs_ = nowUs + t.WireUs(frame.size());
    link_.MarkActivity(sendEndUs_);
    burst_.clear();
    pending_.emplace(request_, link_.Echo());
    extended_ = false;
    const std::int64_t learned = link_.LearnedTurnaroundUs();
    timeoutUs_ = std::max(link_.TimeoutUs(options_.timeoutUs),
                          std::min(learned + learned / 4, kMaxLearnedTimeoutUs));
    deadlineUs_ = nowUs + device::ReplyDeadlineUs(link_.Line(), request_, timeoutUs_);
    phase_ = Phase::Receive;
    return false;
}

bool Exchange::Answered(const device::Assessment& found, std::int64_t nowUs) {
    const device::Reply& reply = found.reply;
    if (reply.offset > 0) {
        link_.Log([&] { return "skipped: " + Hex(std::span(burst_).first(reply.offset)); });
    }
    link_.Log(
        [&] { return "receive: " + Hex(std::span(burst_).subspan(reply.offset, reply.length)); });
    link_.QuietSince(nowUs);
    if (outcome_.attempts > 1) {
        // An earlier attempt's reply may have answered this one: the replies to the other
        // copies may still be on their way, as late as this one showed the module to be.
        link_.Guard().Arm(request_, std::max(nowUs, deadlineUs_), timeoutUs_, firstSendUs_,
                          outcome_.attempts);
        link_.Guard().Heard(nowUs);
    }
    outcome_.reply = reply;
    return Finish(StatusOf(device::OutcomeOf(request_, reply)),
                  reply.kind == device::ReplyKind::Exception
                      ? device::DescribeException(reply.exception)
                      : std::string());
}

bool Exchange::EndAttempt(std::int64_t nowUs) {
    const device::Assessment last = pending_->Feed(burst_);
    const device::Outcome typed = pending_->GiveUp();
    if (typed.Answered()) {
        device::Assessment found = last;
        found.reply = device::FindReply(burst_, request_);
        return Answered(found, nowUs);  // a write's one copy, taken as its answer
    }
    const Status status = StatusOf(typed);
    std::string detail = device::Describe(typed);
    if (!burst_.empty()) {
        link_.Log("receive: " + Hex(burst_) + " (" +
                  (typed.kind == device::OutcomeKind::NoReply ? std::string(device::kEchoOfRequest)
                                                              : detail) +
                  ")");
    } else {
        link_.Log("no reply");
    }
    if (Retryable(status) && outcome_.attempts <= options_.retries) {
        outcome_.received = burst_;
        phase_ = Phase::Start;
        return false;
    }
    link_.Guard().Arm(request_, nowUs, timeoutUs_, firstSendUs_, outcome_.attempts);
    return Finish(status, std::move(detail));
}

bool Exchange::Step(std::int64_t nowUs) {
    while (true) {
        switch (phase_) {
            case Phase::Done:
                return true;
            case Phase::Start:
                ++outcome_.attempts;
                // A line that never falls quiet holds the request back this long at most.
                gapLimitUs_ = std::max(nowUs, link_.Guard().ClearAtUs()) +
                              link_.TimeoutUs(options_.timeoutUs);
                phase_ = Phase::Gap;
                break;
            case Phase::Gap: {
                ByteBuffer stale;
                const int r = Drain(stale);
                if (r == kSioDeviceLost) {
                    return Finish(Status::PortLost, "the port went away");
                }
                if (r < 0) {
                    return Finish(Status::PortError, "the port is not open");
                }
                device::LateGuard& guard = link_.Guard();
                if (!stale.empty()) {
                    LogStale(link_, stale, nowUs);
                }
                const bool guarded = guard.Holds(nowUs);
                const std::int64_t quietAt = std::max(link_.LastActivityUs() + link_.FrameGapUs(),
                                                      guarded ? guard.ClearAtUs() : 0);
                // Noise may keep the line from falling quiet, up to the limit; the replies still
                // due from a slow module are waited for whatever the limit.
                const std::int64_t limit = std::max(gapLimitUs_, guarded ? guard.DueUs() : 0);
                if (nowUs < quietAt && nowUs < limit) {
                    wakeUs_ = std::min(quietAt, limit);
                    return false;
                }
                if (Send(nowUs)) {
                    return true;
                }
                break;
            }
            case Phase::Receive: {
                const LineTiming& t = link_.Timing();
                const std::size_t before = burst_.size();
                const int r = Drain(burst_);
                if (r == kSioDeviceLost) {
                    return Finish(Status::PortLost, "the port went away");
                }
                if (r < 0) {
                    return Finish(Status::PortError, "the port is not open");
                }
                if (burst_.size() > before) {
                    lastByteUs_ = nowUs;
                    link_.MarkActivity(nowUs);
                }
                const device::Assessment found = pending_->Look(burst_);
                if (found.verdict == device::Verdict::Answered ||
                    found.verdict == device::Verdict::Refused) {
                    pending_->Feed(burst_);
                    if (outcome_.attempts == 1) {
                        const std::int64_t wire = t.WireUs(found.reply.length);
                        link_.NoteAnswer(std::max<std::int64_t>(0, nowUs - sendEndUs_ - wire));
                    }
                    return Answered(found, nowUs);
                }
                if (nowUs < deadlineUs_) {
                    wakeUs_ = deadlineUs_;
                    return false;
                }
                if (!burst_.empty() && !extended_ && nowUs - lastByteUs_ < t.t35Us) {
                    extended_ = true;
                    deadlineUs_ = lastByteUs_ + t.t35Us + t.WireUs(device::ReplyLength(request_));
                    wakeUs_ = deadlineUs_;
                    return false;
                }
                if (EndAttempt(nowUs)) {
                    return true;
                }
                break;
            }
        }
    }
}

void Exchange::GiveUp(std::int64_t nowUs) {
    if (phase_ == Phase::Done) {
        return;
    }
    if (outcome_.attempts > 0 && pending_) {
        link_.Guard().Arm(request_, std::max(nowUs, deadlineUs_),
                          link_.TimeoutUs(options_.timeoutUs), firstSendUs_, outcome_.attempts);
    }
    link_.Log("given up: the program is stopping");
    Finish(Status::NoReply, "given up");
}

void DropWaiting(Link& link, std::int64_t nowUs) {
    ByteBuffer stale;
    for (int i = 0; i < 16 && DrainPort(link, stale) == kSioOk && !stale.empty(); ++i) {
        LogStale(link, stale, nowUs);
        stale.clear();
    }
}

void WaitOutGuard(Link& link, Waiter& waiter, const std::function<bool()>& stop) {
    device::LateGuard& guard = link.Guard();
    while (guard.Holds(waiter.NowUs()) && !(stop && stop())) {
        waiter.WaitForInput(guard.ClearAtUs());
        ByteBuffer stale;
        if (DrainPort(link, stale) != kSioOk) {
            guard.Clear();  // the port went away: nothing will be owed on it any more
            return;
        }
        if (!stale.empty()) {
            LogStale(link, stale, waiter.NowUs());
        }
    }
}

Outcome Transact(Link& link, Waiter& waiter, const device::Request& request,
                 const ExchangeOptions& options, const std::function<bool()>& giveUp) {
    Exchange exchange(link, request, options);
    while (!exchange.Step(waiter.NowUs())) {
        if (giveUp && giveUp()) {
            exchange.GiveUp(waiter.NowUs());
            break;
        }
        if (exchange.WaitsForInput()) {
            waiter.WaitForInput(exchange.WakeUs());
        } else {
            waiter.SleepUntil(exchange.WakeUs());
        }
    }
    return exchange.Result();
}

}  // namespace tvm::master
