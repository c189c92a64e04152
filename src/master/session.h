// The Modbus master over one port: the port named as the tool and the service name it, opened
// at typed line settings, with the transaction engine (transaction.h) on it. It reports what
// happened as values and prints nothing; frame lines and notes go to the log given in the
// options, if any.
//
// A port freshly opened may still carry what another program (or this one, before) left on
// the line: the reply a module still owes for a request given up there. So the port is flushed
// on open and its first request waits for the line to be quiet for the frame gap (t3.5), the
// bytes heard meanwhile logged ("skipped:") and dropped. A session that still owes the line a
// guard (a request given up, or answered only after a retry) waits it out before it closes the
// port, bounded by the guard it would have waited before its next request:
//   9600 8N1, timeout 500 ms, a module 700 ms slow, retries 1: the read of humidity is sent at
//   0 and again at 510; attempt 1's reply at 700 answers attempt 2; the guard holds until
//   attempt 2's reply (due about 1210) and then 1000 ms of quiet: Close() returns at about
//   2210, after the reply has been heard and dropped, and the next process cannot take it.
#ifndef TVM_MASTER_SESSION_H
#define TVM_MASTER_SESSION_H

#include "event_waiter.h"
#include "line.h"
#include "port_access.h"
#include "reply_rules.h"
#include "transaction.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tvm::master {

struct SessionOptions {
    // "COM3", "3", a device path, "tcp://HOST:PORT" or "rtu+tcp://HOST:PORT" (port_access.h);
    // empty: the only port the port map knows.
    std::string port;
    LineSettings line{9600, Parity::None, 1};
    // A reply's turnaround, besides its wire time; kTimeoutFromLine: derived from the line
    // and the answers heard on it (Link::LineTimeoutUs), kGatewayAllowanceUs for a gateway.
    std::int64_t timeoutUs = 500'000;
    int retries = 1;               // further attempts after a failed one
    std::int64_t frameGapUs = -1;  // quiet before each request; < 0: t3.5 of the line
    device::EchoMode echo = device::EchoMode::Auto;
    // Frame lines ("sending:", "receive:", "skipped:", late replies), the transport's drops and
    // what the session notes on open; empty: nothing is logged.
    std::function<void(const std::string&)> log;
    // Polled while the session waits by itself (Close waiting out the guard, Pause): true ends
    // the wait at once. Empty: the process's stop signals (StopRequested). When set, it also
    // gives up a transaction under way (Transact's giveUp): NoReply, the line guarded.
    std::function<bool()> stop;
};

enum class OpenStatus : std::uint8_t {
    Ok,
    Usage,  // the port text names no port, or the line cannot be set at all: nothing to retry
    Port,   // the port is missing, busy, not permitted or refused: it may come right later
};

struct OpenResult {
    OpenStatus status = OpenStatus::Ok;
    std::string message;  // one line saying why, with what to do; empty when Ok
    bool Ok() const { return status == OpenStatus::Ok; }
};

class Session {
public:
    explicit Session(SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionOptions& Options() const { return options_; }
    EventWaiter& Waiter() { return waiter_; }
    // The port as named: "COM3", the device path, the gateway's URL.
    QString Label() const;
    // True once a gateway (tcp://, rtu+tcp://) has been chosen.
    bool IsNetwork() const { return access_ && access_->Network() != nullptr; }
    net::NetPComm* Network() { return access_ ? access_->Network() : nullptr; }

    OpenResult Open();
    bool IsOpen() const { return open_; }
    // Why the last Open (or Reopen) failed; empty after a successful one.
    const std::string& LastProblem() const { return lastProblem_; }
    // After a lost port: tries once to open it again. True when open.
    bool Reopen();
    // Waits out the line's guard (see above), then closes the port.
    void Close();
    // Moves the session to other line settings: the open port is set to them at once, a
    // closed one opens at them (Reopen). kSioOk, or ApplyLine's result: for settings the port
    // refuses it stays open at its former ones, after any other failure it is closed.
    int SetLine(const LineSettings& line);
    // Lifts the guard of a request given up: the next request goes out after the usual gap.
    // Only for a caller that confirms whatever answers it by a further read.
    void DropLateGuard();
    // What the line does with our own requests, while open: true or false once known.
    std::optional<bool> Echoes();
    // Valid replies heard late on this port so far (Link::LateReplies).
    int LateReplies() const { return link_ ? link_->LateReplies() : 0; }

    Outcome Read(std::uint8_t station, std::uint16_t reg);
    Outcome Write(std::uint8_t station, std::uint16_t reg, std::uint16_t value);
    Outcome Do(const device::Request& request, const ExchangeOptions& exchange);
    ExchangeOptions DefaultExchange() const;
    // The reply timeout an exchange with DefaultExchange() would have now, in microseconds.
    std::int64_t ReplyTimeoutUs() const;
    // A lost port is closed (Reopen brings it back).
    void Notice(const Outcome& outcome);

    // Waits until untilUs, ending early when asked to stop (SessionOptions::stop).
    void Pause(std::int64_t untilUs);

private:
    int OpenLink();
    void Log(const std::string& line) const;
    bool Stopping() const { return options_.stop ? options_.stop() : StopRequested(); }

    SessionOptions options_;
    EventWaiter waiter_;
    std::unique_ptr<PortAccess> access_;
    std::unique_ptr<Link> link_;
    bool open_ = false;
    std::string lastProblem_;
};

// The network side of a link: a Modbus TCP gateway returns no echo, so an echo left to be
// learned is off (a write need not wait for a second copy); the transport's drops go to log.
void ConfigureNetworkLink(net::NetPComm& pcomm, Link& link, device::EchoMode echo,
                          const std::function<void(const std::string&)>& log);

}  // namespace tvm::master

#endif  // TVM_MASTER_SESSION_H
