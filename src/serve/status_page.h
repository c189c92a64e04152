// The page at / of the metrics address: every line and module at a glance for an admin without
// Grafana, and the way to /metrics. Plain HTML and CSS (no script), reloaded by the browser
// every 10 s, one table on a wide screen and one card per module on a phone.
#ifndef TVM_SERVE_STATUS_PAGE_H
#define TVM_SERVE_STATUS_PAGE_H

#include "metrics.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::serve {

// nowMs: Unix time in ms, the instant the ages are counted to.
std::string RenderStatusPage(const std::vector<LineMetrics>& lines, std::int64_t nowMs);
// "4 s", "3 min 20 s", "2 h 05 min", "3 d 4 h"; ms below 0 count as 0.
std::string FormatAge(std::int64_t ms);
// Text with &, <, >, " and ' escaped.
std::string EscapeHtml(std::string_view text);

}  // namespace tvm::serve

#endif  // TVM_SERVE_STATUS_PAGE_H
