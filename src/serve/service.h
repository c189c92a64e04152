// tvm84h serve: every line of the configuration polled in a thread of its own (poller.h),
// each reading recorded from that thread in a mutex-guarded table served as Prometheus metrics
// and the status page (Qt HttpServer, main thread) and published over MQTT (mqtt.h). SIGHUP reads the configuration again: a configuration with
// errors is refused with its messages and the running one goes on; a good one replaces the
// lines (their ports closed and reopened), and the broker and the listening address where they
// changed. SIGTERM and SIGINT end it: the ports closed, every module and the service announced
// offline.
#ifndef TVM_SERVE_SERVICE_H
#define TVM_SERVE_SERVICE_H

#include <iosfwd>
#include <string>

namespace tvm::serve {

// Runs the service until SIGTERM or SIGINT; needs a QCoreApplication. Returns the exit code:
// 0 after a signal, 2 for a configuration with errors (a password or CA file that cannot be
// read included), 1 when /metrics cannot listen.
int RunService(const std::string& configPath);

// tvm84h serve --check: reads and checks the configuration as RunService would, without opening
// a port or connecting. A good one: what would be polled and published written to out, 0.
// Otherwise every error ("FILE:LINE: what") and a summary written to err, 2. Whether the
// listening address is free is not checked (the running service holds it).
int CheckConfig(const std::string& configPath, std::ostream& out, std::ostream& err);

}  // namespace tvm::serve

#endif  // TVM_SERVE_SERVICE_H
