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

    LinePoller(LineConfig config, Sink sink);
    ~LinePoller() override;  // stops and joins

    // Asks the thread to end after the exchange under way; wait() joins it.
    void Stop();
    const LineConfig& Config() const { return config_; }

protected:
    void run() override;

private:
    LineConfig config_;
    Sink sink_;
    std::atomic<bool> stop_{false};
};

}  // namespace tvm::serve

#endif  // TVM_SERVE_POLLER_H
