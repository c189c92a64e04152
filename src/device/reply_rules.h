// One request on a half-duplex Modbus RTU line, as both the window and the tool drive it: the
// request waiting for its answer (fed the bursts that come), what the line is known to do
// with our own bytes (an adapter that echoes them), the guard against a reply that comes after
// its request was given up, and the typed outcome with the text derived from it.
//
// A read reply does not say which register it answers, and an echoing adapter returns a write
// request byte for byte as the module's reply will be. So:
//   - A read's answer is found by layout and CRC (FindReply). Our own read request coming
//     back teaches the line that it echoes, with or without a reply after it (a read reply
//     carries a byte count, so the copy can never be the reply); an answer with no echo
//     before it teaches the opposite. The line keeps what it learned for as long as the port stays open.
//   - A write's answer on an echoing line is the second copy of the request; the copy alone
//     is the echo, and the request is still waiting. On a line that does not echo the first
//     copy answers. While the line's echo is unknown, one copy is Provisional: the caller
//     waits until its deadline for a second copy (then the line echoes, and the second copy
//     answers) and takes the one copy as the answer if none comes.
//   - A request that is given up leaves the line guarded: its reply may still come, and would
//     be taken as the next request's. The next request waits until the line has been quiet
//     for LateGuardUs(timeout); what comes meanwhile is late and dropped.
//
// Worked timeline, 9600 8N1, tool timeout 500 ms, a module answering after 800 ms, retries 1:
//        0  read of temperature sent (attempt 1)
//      510  attempt 1's deadline: nothing; attempt 2 (the same bytes) sent
//      800  attempt 1's late reply arrives: it answers attempt 2 as well (same request)
//     1020  attempt 2's deadline; the guard runs from here: quiet for 1000 ms needed
//     1310  attempt 2's own reply arrives: late, dropped; the quiet time starts again
//     2310  the line has been quiet for the guard: the read of humidity goes out
// Without the guard the humidity read would have gone out at 800 and taken attempt 2's reply.
#ifndef TVM_DEVICE_REPLY_RULES_H
#define TVM_DEVICE_REPLY_RULES_H

#include "modbus.h"
#include "serial_settings.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tvm::device {

// Whether the line returns our own requests: known from the start (On, Off) or learned.
enum class EchoMode : std::uint8_t { Auto, On, Off };

class LineEcho {
public:
    explicit LineEcho(EchoMode mode = EchoMode::Auto) : mode_(mode) {}

    EchoMode Mode() const { return mode_; }
    // Sets the mode and forgets what was learned.
    void SetMode(EchoMode mode);
    // True or false when known; nullopt while Auto has learned nothing.
    std::optional<bool> Echoes() const;
    // What a read's answer showed; ignored unless Auto.
    void Learn(bool echoes);
    // The port was closed: another adapter may come next.
    void Forget() { learned_.reset(); }

private:
    EchoMode mode_;
    std::optional<bool> learned_;
};

// What the bursts received for a request hold so far.
enum class Verdict : std::uint8_t {
    Waiting,      // nothing answers yet: noise, other frames, or our own echo alone
    Answered,     // reply holds the read's values or the write's echoed value
    Refused,      // reply holds the module's exception
    Provisional,  // a write's one copy while the line's echo is unknown (see above)
};

struct Assessment {
    Verdict verdict = Verdict::Waiting;
    Reply reply;                        // the frame meant by the verdict (none for Waiting)
    std::optional<std::size_t> echoAt;  // where our own request came back in the burst
    // Feed only, Waiting with bytes: what the burst held instead (DescribeMismatch).
    std::optional<Mismatch> mismatch;
};

enum class OutcomeKind : std::uint8_t {
    Value,        // a read answered: values
    SensorError,  // a read of a measured register answered with the sensor-error marker
    Written,      // a write answered: values[0] is the value the module echoed
    Exception,    // the module refused the request: exception
    Mismatch,     // bytes came, none of them the answer: mismatch and why
    NoReply,      // nothing came, or only our own echo
};

struct Outcome {
    OutcomeKind kind = OutcomeKind::NoReply;
    Request request;
    std::vector<std::uint16_t> values;
    std::uint8_t exception = 0;
    MismatchKind mismatch = MismatchKind::BadCrc;
    std::string why;  // Mismatch: "reply from station 2, expected station 1", ...

    bool Answered() const {
        return kind == OutcomeKind::Value || kind == OutcomeKind::SensorError ||
               kind == OutcomeKind::Written;
    }
};

// The outcome of an answer (Answered or Refused) to request.
Outcome OutcomeOf(const Request& request, const Reply& reply);

// One line of text for an outcome: "value 235", "sensor error", "written 5",
// "exception 02: illegal data address", the mismatch's why, "no reply".
std::string Describe(const Outcome& outcome);

// "no reply from station 1 (check port, baud rate, parity and station)"; station 0 asks every
// module, so its text says "from any station".
std::string NoReplyText(std::uint8_t station);
// "late reply from station 1, ignored"
std::string LateText(std::uint8_t station);

class PendingRequest {
public:
    // echo must outlive the request.
    PendingRequest(const Request& request, LineEcho& echo);

    const Request& Get() const { return request_; }

    // What burst holds for the request, given the bursts fed before it. Changes nothing: the
    // tool looks at one growing burst many times.
    Assessment Look(std::span<const std::uint8_t> burst) const;
    // Takes burst as received for the request (the window feeds each burst once): remembers
    // an echo, a provisional copy and what a mismatch said; an answer teaches the line its
    // echo. Returns Look(burst).
    Assessment Feed(std::span<const std::uint8_t> burst);

    // The deadline passed: a provisional copy is taken as the answer; otherwise a mismatch
    // from the last burst that held anything but our echo, or no reply.
    Outcome GiveUp() const;

private:
    Request request_;
    ByteBuffer frame_;  // the request's bytes, as its echo would come back
    LineEcho& echo_;
    bool echoSeen_ = false;
    std::optional<Reply> provisional_;
    std::optional<Mismatch> mismatch_;
};

// How long after a request starts to leave its reply is given up, in microseconds: the
// request's wire time, then timeoutUs for the module's turn (the window adds its settle
// cycle to it), then the wire time of the longest reply it may draw (its normal reply, or an
// exception). 9600 8N1, read of one register, timeout 500 ms: 8 x 1042 + 500 000 +
// 7 x 1042 = 515 630.
std::int64_t ReplyDeadlineUs(const LineSettings& line, const Request& request,
                             std::int64_t timeoutUs);

// How long the line must stay quiet after a request was given up before the next request
// goes out: twice the timeout that ran out, so a reply up to three timeouts late is caught.
std::int64_t LateGuardUs(std::int64_t timeoutUs);

// The guard after a given-up request. Times in microseconds on any steady clock.
//
// A module that is slow answers every copy of a request it heard, one after the other: after
// sends copies sent from firstSendUs, the first reply heard, at h, shows the module's latency
// L = h - firstSendUs (taking it as the answer to the first copy, the longest it can be), and
// the last copy's reply may come as late as firstSendUs + sends x L, unless a reply for every
// copy has been heard before. The guard holds until the line has been quiet for
// LateGuardUs(timeout) and that time has passed by the same guard.
// Worked: timeout 150 ms, two copies sent at 0 and 168 ms, the module 320 ms slow and taking
// them in turn: the first reply at 324 answers the second copy, the second reply is due at
// 648; the guard holds to 648 + 300 = 948 and the next request cannot take it.
// Bytes heard after the horizon (the later of arming and the last copy's reply due, plus
// LateGuardUs) cannot be a late reply: they are the line's own noise and do not hold the guard
// longer, so a line that never falls quiet holds it at most until horizon + LateGuardUs.
// Timeout 500 ms, given up at 0, noise every 200 ms: clear at 1000 + 1000 = 2000 ms.
class LateGuard {
public:
    // Given up (or answered only after a retry) at nowUs, its last copy's deadline when that
    // is later, after a timeout of timeoutUs; sends copies went out from firstSendUs on.
    void Arm(const Request& givenUp, std::int64_t nowUs, std::int64_t timeoutUs,
             std::int64_t firstSendUs, int sends = 1);
    void Arm(const Request& givenUp, std::int64_t nowUs, std::int64_t timeoutUs) {
        Arm(givenUp, nowUs, timeoutUs, nowUs, 1);
    }
    void Clear() { armed_ = false; }
    bool Armed() const { return armed_; }
    const Request& GivenUp() const { return givenUp_; }
    // When the first copy of the given-up request went out.
    std::int64_t FirstSendUs() const { return firstSendUs_; }
    // A reply (or any bytes) was heard at nowUs: while armed, it is late, the quiet time starts
    // again (up to the horizon) and the module's latency is known. True when the bytes were
    // late.
    bool Heard(std::int64_t nowUs);
    // When the next request may go out (0 when not armed).
    std::int64_t ClearAtUs() const;
    // The part of it that does not hang on the line falling quiet: the last copy's reply due,
    // then the guard (0 when not armed).
    std::int64_t DueUs() const { return armed_ ? lastDueUs_ + guardUs_ : 0; }
    // True while the line must stay quiet; disarms itself once nowUs has reached ClearAtUs.
    bool Holds(std::int64_t nowUs);

private:
    bool armed_ = false;
    Request givenUp_;
    std::int64_t quietSinceUs_ = 0;
    std::int64_t armedUs_ = 0;
    std::int64_t lastDueUs_ = 0;  // when the last copy's reply may still come
    std::int64_t firstSendUs_ = 0;
    int sends_ = 1;
    int heard_ = 0;  // replies heard since Arm, the answer included
    std::int64_t guardUs_ = 0;
};

}  // namespace tvm::device

#endif  // TVM_DEVICE_REPLY_RULES_H
