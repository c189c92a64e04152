#include "transaction.h"

#include <algorithm>
#include <array>

namespace tvm::cli {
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

}  // namespace

std::string_view StatusName(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Exception:
            return "exception";
        case Status::NoReply:
            return "timeout";
        case Status::BadCrc:
            return "crc";
        case Status::OtherStation:
            return "other-station";
        case Status::Unexpected:
            return "unexpected";
        case Status::PortLost:
            return "port-lost";
        case Status::PortError:
            return "port-error";
    }
    return "unknown";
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

void Link::MarkActivity(std::int64_t us) {
    lastActivityUs_ = std::max(lastActivityUs_, us);
}

Exchange::Exchange(Link& link, const device::Request& request, const ExchangeOptions& options)
    : link_(link), request_(request), options_(options) {
    options_.retries = std::max(options_.retries, 0);
}

int Exchange::Drain(ByteBuffer& out) {
    std::array<char, 256> chunk{};
    std::size_t taken = 0;
    while (taken < kMaxDrainBytes) {
        const int n =
            link_.Pcomm().sio_read(link_.Port(), chunk.data(), static_cast<int>(chunk.size()));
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
    link_.Log("sending:" + Hex(frame));
    const LineTiming& t = link_.Timing();
    const std::int64_t sendEnd = nowUs + t.WireUs(frame.size());
    link_.MarkActivity(sendEnd);
    burst_.clear();
    extended_ = false;
    deadlineUs_ = sendEnd + options_.timeoutUs + t.WireUs(device::ReplyLength(request_));
    phase_ = Phase::Receive;
    return false;
}

bool Exchange::EndAttempt() {
    Status status = Status::NoReply;
    std::string detail = "no reply";
    if (!burst_.empty()) {
        switch (device::ClassifyMismatch(burst_, request_)) {
            case device::MismatchKind::BadCrc:
                status = Status::BadCrc;
                break;
            case device::MismatchKind::OtherStation:
                status = Status::OtherStation;
                break;
            case device::MismatchKind::OtherFunction:
            case device::MismatchKind::OtherFrame:
                status = Status::Unexpected;
                break;
        }
        detail = device::ExplainMismatch(burst_, request_);
        if (detail.empty()) {
            detail = "an unexpected frame";
        }
        link_.Log("receive: " + Hex(burst_) + " (" + detail + ")");
    } else {
        link_.Log("no reply");
    }
    if (Retryable(status) && outcome_.attempts <= options_.retries) {
        outcome_.received = burst_;
        phase_ = Phase::Start;
        return false;
    }
    return Finish(status, std::move(detail));
}

bool Exchange::Step(std::int64_t nowUs) {
    while (true) {
        switch (phase_) {
            case Phase::Done:
                return true;
            case Phase::Start:
                ++outcome_.attempts;
                gapLimitUs_ = nowUs + options_.timeoutUs;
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
                if (!stale.empty()) {
                    link_.Log("skipped: " + Hex(stale));
                    link_.MarkActivity(nowUs);
                }
                const std::int64_t quietAt = link_.LastActivityUs() + link_.FrameGapUs();
                if (nowUs < quietAt && nowUs < gapLimitUs_) {
                    wakeUs_ = std::min(quietAt, gapLimitUs_);
                    return false;
                }
                if (Send(nowUs)) {
                    return true;
                }
                break;
            }
            case Phase::Receive: {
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
                const device::Reply reply = device::FindReply(burst_, request_);
                if (reply.kind != device::ReplyKind::None) {
                    if (reply.offset > 0) {
                        link_.Log("skipped: " + Hex(std::span(burst_).first(reply.offset)));
                    }
                    link_.Log("receive: " +
                              Hex(std::span(burst_).subspan(reply.offset, reply.length)));
                    link_.QuietSince(nowUs);
                    outcome_.reply = reply;
                    return Finish(
                        reply.kind == device::ReplyKind::Exception ? Status::Exception : Status::Ok,
                        reply.kind == device::ReplyKind::Exception
                            ? device::DescribeException(reply.exception)
                            : std::string());
                }
                if (nowUs < deadlineUs_) {
                    wakeUs_ = deadlineUs_;
                    return false;
                }
                const LineTiming& t = link_.Timing();
                if (!burst_.empty() && !extended_ && nowUs - lastByteUs_ < t.t35Us) {
                    extended_ = true;
                    deadlineUs_ = lastByteUs_ + t.t35Us + t.WireUs(device::ReplyLength(request_));
                    wakeUs_ = deadlineUs_;
                    return false;
                }
                if (EndAttempt()) {
                    return true;
                }
                break;
            }
        }
    }
}

Outcome Transact(Link& link, Waiter& waiter, const device::Request& request,
                 const ExchangeOptions& options) {
    Exchange exchange(link, request, options);
    while (!exchange.Step(waiter.NowUs())) {
        if (exchange.WaitsForInput()) {
            waiter.WaitForInput(exchange.WakeUs());
        } else {
            waiter.SleepUntil(exchange.WakeUs());
        }
    }
    return exchange.Result();
}

}  // namespace tvm::cli
