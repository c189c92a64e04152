// The Prometheus exposition (text format 0.0.4) of the service's state, made with prometheus-cpp's
// registry and text serializer (names, label escaping, number formatting); served by the
// service's own HTTP server:
//   tvm84h_temperature_celsius{line,module,station}        gauge; only while the module's last
//   tvm84h_humidity_percent{line,module,station}           reading is good
//   tvm84h_last_reading_timestamp_seconds{line,module,station}  gauge; the last good reading
//   tvm84h_up{line,module,station}                         gauge; 1 while the module answers
//   tvm84h_requests_total{line}  tvm84h_replies_total{line}  tvm84h_timeouts_total{line}
//   tvm84h_crc_errors_total{line}  tvm84h_exceptions_total{line}        counters (poller.h)
//   tvm84h_build_info{version}                             gauge; always 1
#ifndef TVM_SERVE_METRICS_H
#define TVM_SERVE_METRICS_H

#include "poller.h"

#include <optional>
#include <string>
#include <vector>

namespace tvm::serve {

struct ModuleMetrics {
    std::string module;
    int station = 0;
    std::string place;
    std::optional<Reading> last;      // the last reading, good or not
    std::optional<Reading> lastGood;  // the last with status ok
};

struct LineMetrics {
    std::string line;
    LineCounters counters;
    std::vector<ModuleMetrics> modules;
};

std::string RenderMetrics(const std::vector<LineMetrics>& lines);

}  // namespace tvm::serve

#endif  // TVM_SERVE_METRICS_H
