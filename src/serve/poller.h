// One line of modules polled in its own thread: its own Session (port, Modbus master), each
// module in turn, one round every interval. A module that does not answer is reported once
// (when it falls silent, and again when it answers) and asked again every round; a lost port
// is closed and reopened at the next round, as tvm84h watch does. Nothing a module or the port
// does ends the thread: only Stop() does, and the port is closed when it ends.
#ifndef TVM_SERVE_POLLER_H
#define TVM_SERVE_POLLER_H

#include "config.h"
#include "reading.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tvm::serve {

// One reading of one module, with where it was taken.
struct Reading {
    std::string line;       // the line's name
    std::string module;     // the module's name
    device::Reading value;  // station, tenths, status
    std::int64_t unixMs = 0;                // when it was taken
    std::optional<std::uint16_t> randomId;  // once the module has answered
};

// What a line's master has sent and received since the service started (or was reloaded).
struct LineCounters {
    std::uint64_t requests = 0;    // request frames sent, retries included
    std::uint64_t replies = 0;     // reads answered (a value or an exception reply)
    std::uint64_t timeouts = 0;    // reads given up without an answer
    std::uint64_t crcErrors = 0;   // reads given up on a garbled or unfitting reply
    std::uint64_t exceptions = 0;  // reads answered by an exception reply
};

class LinePoller : public QThread {
public:
    // Called in the poller's thread after each module's reading, with the line's counters.
    using Sink = std::function<void(const Reading&, const LineCounters&)>;

    // quietUs: how long to leave the port alone before the first request (see GaveUpRead).
    LinePoller(LineConfig config, Sink sink, std::int64_t quietUs = 0);
    ~LinePoller() override;  // stops and joins

    // Asks the thread to end, giving up a read under way at once (no reading is reported for
    // it); wait() joins it.
    void Stop();
    // After the thread ended: whether it gave up a read under way. A reply to it may still
    // come for up to 3 timeouts (the reply due, then the line quiet for twice the timeout, as
    // the exchange engine guards a request given up): a poller started anew on the port waits
    // that long before its first request.
    bool GaveUpRead() const { return gaveUp_.load(); }
    // After the thread ended: the reply timeout in force at its end (configured, or what the
    // line had shown), in microseconds.
    std::int64_t TimeoutUs() const { return timeoutUs_.load(); }
    const LineConfig& Config() const { return config_; }

protected:
    void run() override;

private:
    LineConfig config_;
    Sink sink_;
    std::int64_t quietUs_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gaveUp_{false};
    std::atomic<std::int64_t> timeoutUs_{0};
};

}  // namespace tvm::serve

#endif  // TVM_SERVE_POLLER_H
