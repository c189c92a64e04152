// tvm84h serve: every line of the configuration polled in a thread of its own (poller.h),
// the readings gathered in the main thread, served as Prometheus metrics (Qt HttpServer) and
// published over MQTT (mqtt.h). SIGHUP reads the configuration again: a configuration with
// errors is refused with its messages and the running one goes on; a good one replaces the
// lines (their ports closed and reopened), and the broker and the listening address where they
// changed. SIGTERM and SIGINT end it: the ports closed, every module and the service announced
// offline.
#ifndef TVM_SERVE_SERVICE_H
#define TVM_SERVE_SERVICE_H

#include <string>

namespace tvm::serve {

// Runs the service until SIGTERM or SIGINT; needs a QCoreApplication. Returns the exit code:
// 0 after a signal, 2 for a configuration with errors (a password or CA file that cannot be
// read included), 1 when /metrics cannot listen.
int RunService(const std::string& configPath);

}  // namespace tvm::serve

#endif  // TVM_SERVE_SERVICE_H
