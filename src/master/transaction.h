// The Modbus RTU master's transaction: one request to the module, its answer found by
// expected length and CRC, with a reply timeout and retries, over the serial library.
//
// One attempt, times in microseconds from the moment it starts (9600 8N1, read of one
// register, timeout 500 ms; t3.5 = 3646, a character 1042):
//      0  Gap: bytes waiting on the port are read and dropped ("skipped:"); the request goes
//         out once the line has been quiet for t3.5 since the last byte seen or sent, here
//         at once if the previous exchange ended long ago. Bytes arriving during the gap
//         (a module sending by itself) push the send back, up to the timeout.
//      0  sending: 8 bytes, on the wire until 8 x 1042 = 8336
//   8336  Receive: every read adds to the burst; the first frame in it that answers the
//         request (device::FindReply: same station, or any for station 0; same function;
//         right byte count or register; good CRC) ends the attempt at once. Noise, other
//         stations' frames and frames the module sent by itself are skipped.
// 515630  deadline = end of request + timeout + the reply's wire time (7 x 1042). A burst
//         whose last byte came less than t3.5 ago is still arriving: the deadline moves to
//         that byte + t3.5 + the reply's wire time, once.
// With nothing that answers by the deadline the attempt ends NoReply (nothing came, or only
// our own echo), BadCrc, OtherStation or Unexpected (device::DescribeMismatch), and the next
// attempt starts, up to 1 + retries attempts; a retry may take the late reply of the attempt
// before it, since the bytes are the same. Exceptions and a lost port end the transaction at
// once. Bytes that come after the answer are dropped by the next gap.
// A transaction that gives up, or that was answered only after a retry (a reply may still be
// on its way), guards the line (device::LateGuard): the next exchange's gap lasts until the
// replies a slow module still owes for its copies are due and the line has then been quiet for
// twice the timeout; bytes heard meanwhile are logged as late and dropped, so a late reply
// never answers a later request. The gap listens for them as they come. On a line that echoes
// (learned from a read, or set with SetEchoMode), a write's answer is the second copy of the
// request; while that is unknown, a write that drew one copy waits to its deadline for a second.
//
// Exchange is the transaction as a state machine that a caller steps (the scan runs one per
// port side by side); Transact runs one to its end.
#ifndef TVM_MASTER_TRANSACTION_H
#define TVM_MASTER_TRANSACTION_H

#include "frame_codec.h"
#include "line.h"
#include "modbus.h"
#include "pcomm.h"
#include "reply_rules.h"
#include "waiter.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tvm::master {

enum class Status : std::uint8_t {
    Ok,            // the answer came: reply.kind is Values or Echo
    Exception,     // the module refused the request: reply.exception
    NoReply,       // nothing came before the deadline
    BadCrc,        // bytes came, but no frame in them passes its CRC
    OtherStation,  // only frames from other stations came
    Unexpected,    // a frame from the station, of another function, length or register
    PortLost,      // the device went away (adapter pulled, link gone)
    PortError,     // the port is not open or the write did not go out
};

// How one request ended. The request travels with it, so whatever reports the outcome names
// the station that was asked, not the one some option holds.
struct Outcome {
    device::Request request;  // what was asked, station included
    Status status = Status::NoReply;
    device::Reply reply;  // the answer (Ok, Exception)
    ByteBuffer received;  // the last attempt's burst
    int attempts = 0;
    std::string detail;  // what came instead, for the failure statuses
};

// The status of a typed outcome (PortLost and PortError come from the port, not from it).
Status StatusOf(const device::Outcome& outcome);

// The longest a learned turnaround stretches a reply timeout.
inline constexpr std::int64_t kMaxLearnedTimeoutUs = 10'000'000;

// ExchangeOptions::timeoutUs when none is given: the link derives it (Link::LineTimeoutUs).
inline constexpr std::int64_t kTimeoutFromLine = -1;
// The least a derived timeout allows for a module's turnaround and an adapter's latency (a
// USB adapter may hold a reply back 16 ms, a module take tens of milliseconds): a module
// that is there answers within it, and a request lost costs little more than it.
inline constexpr std::int64_t kLineAllowanceUs = 100'000;
// The same through a gateway (tcp://, rtu+tcp://): its own line, its queue and the network
// are not known here.
inline constexpr std::int64_t kGatewayAllowanceUs = 500'000;

struct ExchangeOptions {
    // After the request has left, besides the reply's wire time; kTimeoutFromLine: derived.
    std::int64_t timeoutUs = 500'000;
    int retries = 1;  // further attempts after a failed one
};

// One open port as the master sees it. Keeps the time the line was last busy, so that
// consecutive exchanges keep the inter-frame gap. The port must stay open while in use.
class Link {
public:
    using FrameLog = std::function<void(const std::string& line)>;

    Link(PComm& pcomm, int port, const LineSettings& line);

    PComm& Pcomm() { return pcomm_; }
    int Port() const { return port_; }
    const LineSettings& Line() const { return line_; }
    const LineTiming& Timing() const { return timing_; }
    // After the port has been set to other settings (ApplyLine).
    void SetLine(const LineSettings& line);
    // The quiet time before each request: t3.5 of the line unless set (0 sends at once, as
    // libmodbus does, for adapters whose latency keeps the line quiet anyway).
    void SetFrameGapUs(std::int64_t us) { frameGapUs_ = us; }
    std::int64_t FrameGapUs() const { return frameGapUs_ >= 0 ? frameGapUs_ : timing_.t35Us; }
    // True once SetFrameGapUs has been given a gap of its own.
    bool FrameGapSet() const { return frameGapUs_ >= 0; }

    // Receives every frame line: "sending:01 03 00 00 00 01 84 0A", "receive: 01 03 02 00
    // EB F8 0B", "skipped: ..." (bytes that answered nothing), "no reply".
    void SetLog(FrameLog log) { log_ = std::move(log); }
    void Log(const std::string& line) const;
    // The line made only when something logs it: the frames' hex text is not built per
    // request for a log nobody keeps.
    template <typename MakeLine>
    requires std::is_invocable_r_v<std::string, MakeLine>
    void Log(MakeLine&& make) const {
        if (log_) {
            log_(std::forward<MakeLine>(make)());
        }
    }
    bool Logging() const { return static_cast<bool>(log_); }

    // What the line does with our own requests; forgotten when the port is opened again.
    device::LineEcho& Echo() { return echo_; }
    // The guard after a request that was given up.
    device::LateGuard& Guard() { return guard_; }
    // Valid replies to a given-up request heard so far (each logged as late and dropped): a
    // module was there, only slow.
    int LateReplies() const { return lateReplies_; }
    void CountLateReply() { ++lateReplies_; }
    // The longest turnaround a late reply has shown on this line (from its request's first
    // copy leaving to the reply heard), in microseconds; 0 while none came late. Exchanges
    // wait at least this long, and a quarter more, for their reply (kMaxLearnedTimeoutUs at
    // most): a module that answered late once is given the time it showed it needs.
    std::int64_t LearnedTurnaroundUs() const { return turnaroundUs_; }
    void NoteTurnaround(std::int64_t us) { turnaroundUs_ = std::max(turnaroundUs_, us); }

    // The reply timeout when the caller gives none (kTimeoutFromLine): t3.5 of the line and
    // an allowance for the module's turnaround, the larger of kLineAllowanceUs (or what
    // SetAllowanceUs gave) and twice the slowest answer this link has had, kMaxLearnedTimeoutUs
    // at most. A late reply stretches it further, as any timeout (LearnedTurnaroundUs).
    //   19200 8N1 (character 521 us, t3.5 1823 us), answers so far within 5 ms: 101823 us.
    //   A request lost there costs its 8 characters (4167 us), 101823 us and the reply's 7
    //   (3646 us): 110 ms, then the retry goes out; a module that has answered in 80 ms is
    //   given 161823 us.
    std::int64_t LineTimeoutUs() const;
    void SetAllowanceUs(std::int64_t us) { allowanceUs_ = us; }
    // An answer heard turnaroundUs after its request had left (the reply's wire time taken
    // off); only answers to a first attempt count, since a retry may take an earlier copy's.
    void NoteAnswer(std::int64_t turnaroundUs) {
        slowestAnswerUs_ = std::max(slowestAnswerUs_, turnaroundUs);
    }
    std::int64_t SlowestAnswerUs() const { return slowestAnswerUs_; }
    // A timeout as this link applies it: the one given, or LineTimeoutUs for kTimeoutFromLine.
    std::int64_t TimeoutUs(std::int64_t given) const {
        return given >= 0 ? given : LineTimeoutUs();
    }

    std::int64_t LastActivityUs() const { return lastActivityUs_; }
    // The line was busy until us (at least).
    void MarkActivity(std::int64_t us);
    // The line has been quiet since us: an answer that came at us proves that the request
    // had left by then, even when its wire time says otherwise (a pseudo-terminal has none).
    void QuietSince(std::int64_t us) { lastActivityUs_ = us; }

private:
    PComm& pcomm_;
    int port_;
    LineSettings line_;
    LineTiming timing_;
    FrameLog log_;
    device::LineEcho echo_;
    device::LateGuard guard_;
    std::int64_t frameGapUs_ = -1;
    int lateReplies_ = 0;
    std::int64_t turnaroundUs_ = 0;
    std::int64_t allowanceUs_ = kLineAllowanceUs;
    std::int64_t slowestAnswerUs_ = 0;
    std::int64_t lastActivityUs_ = std::numeric_limits<std::int64_t>::min() / 2;
};

class Exchange {
public:
    Exchange(Link& link, const device::Request& request, const ExchangeOptions& options);

    // Does what is due at nowUs. True once the transaction has ended (see Result()).
    bool Step(std::int64_t nowUs);
    // When Step must run again at the latest.
    std::int64_t WakeUs() const { return wakeUs_; }
    // True while bytes are awaited or listened for: the reply, and during the gap the late
    // bytes that push the request back (a wait may end early on input).
    bool WaitsForInput() const { return phase_ == Phase::Receive || phase_ == Phase::Gap; }
    bool Done() const { return phase_ == Phase::Done; }
    const Outcome& Result() const { return outcome_; }
    const device::Request& Request() const { return request_; }
    // Ends the transaction at nowUs without waiting for the rest (the program is stopping):
    // NoReply, and a request already sent guards the line as one given up.
    void GiveUp(std::int64_t nowUs);

private:
    enum class Phase : std::uint8_t { Start, Gap, Receive, Done };
    // Reads everything waiting into out; kSioOk or the failing read's result.
    int Drain(ByteBuffer& out);
    bool Finish(Status status, std::string detail = {});
    bool EndAttempt(std::int64_t nowUs);
    bool Send(std::int64_t nowUs);
    bool Answered(const device::Assessment& found, std::int64_t nowUs);

    Link& link_;
    device::Request request_;
    ExchangeOptions options_;
    Phase phase_ = Phase::Start;
    Outcome outcome_;
    std::optional<device::PendingRequest> pending_;  // the attempt under way
    ByteBuffer burst_;
    std::int64_t wakeUs_ = 0;
    std::int64_t gapLimitUs_ = 0;
    std::int64_t deadlineUs_ = 0;
    std::int64_t lastByteUs_ = 0;
    std::int64_t firstSendUs_ = 0;  // when the first attempt's request went out
    std::int64_t sendEndUs_ = 0;    // when the attempt's request has left, by its wire time
    std::int64_t timeoutUs_ = 0;    // the attempt's: the option's, or what the line has shown
    bool extended_ = false;
};

// Reads what waits on the port into out, at most 4 KiB in one call; kSioOk or the failing
// read's result.
int DrainPort(Link& link, ByteBuffer& out);

// Reads and drops what waits on the port, logged as "skipped:"; the line counts as busy until
// now if anything came. For a port just opened: what an earlier program left is not an answer.
void DropWaiting(Link& link, std::int64_t nowUs);

// Before the port is closed: while the line's guard holds (a request given up, or answered
// only after a retry), listens for the replies still owed and drops them as late, so no later
// program on the port takes them; returns once the guard has cleared, at most at its horizon
// plus the guard on a line that never falls quiet. Returns at once when nothing is owed, or
// as soon as stop() says so.
void WaitOutGuard(Link& link, Waiter& waiter, const std::function<bool()>& stop = {});

// Runs one transaction to its end, waiting with waiter; given up as soon as giveUp() says so
// (checked after every wait: a waiter woken for it ends the transaction at once).
Outcome Transact(Link& link, Waiter& waiter, const device::Request& request,
                 const ExchangeOptions& options, const std::function<bool()>& giveUp = {});

}  // namespace tvm::master

#endif  // TVM_MASTER_TRANSACTION_H
