#include "metrics.h"

#include <cstdio>
#include <functional>

namespace tvm::serve {
namespace {

std::string Fixed(double v, int decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

std::string ModuleLabels(const std::string& line, const ModuleMetrics& m) {
    return "{line=\"" + EscapeLabel(line) + "\",module=\"" + EscapeLabel(m.module) +
           "\",station=\"" + std::to_string(m.station) + "\"}";
}

}  // namespace

std::string EscapeLabel(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string RenderMetrics(const std::vector<LineMetrics>& lines) {
    std::string out;
    using Pick = std::function<std::optional<std::string>(const ModuleMetrics&)>;
    const auto perModule = [&](const char* name, const char* help, const Pick& pick) {
        Header(out, name, "gauge", help);
        for (const LineMetrics& l : lines) {
            for (const ModuleMetrics& m : l.modules) {
                if (const auto v = pick(m)) {
                    out += name + ModuleLabels(l.line, m) + " " + *v + "\n";
                }
            }
        }
    };
    const auto good = [](const ModuleMetrics& m) {
        return m.last && m.last->value.status == device::ReadingStatus::Ok;
    };
    perModule("tvm84h_temperature_celsius", "Temperature of the module's last reading, degC.",
              [&](const ModuleMetrics& m) -> std::optional<std::string> {
                  if (!good(m) || !m.last->value.temperature) {
                      return std::nullopt;
                  }
                  return device::TenthsText(*m.last->value.temperature);
              });
    perModule("tvm84h_humidity_percent", "Relative humidity of the module's last reading, %RH.",
              [&](const ModuleMetrics& m) -> std::optional<std::string> {
                  if (!good(m) || !m.last->value.humidity) {
                      return std::nullopt;
                  }
                  return device::TenthsText(*m.last->value.humidity);
              });
    perModule("tvm84h_last_reading_timestamp_seconds",
              "Unix time of the module's last good reading.",
              [](const ModuleMetrics& m) -> std::optional<std::string> {
                  if (!m.lastGood) {
                      return std::nullopt;
                  }
                  return Fixed(static_cast<double>(m.lastGood->unixMs) / 1000.0, 3);
              });
    perModule("tvm84h_up", "1 while the module answers, 0 when its last read had no answer.",
              [](const ModuleMetrics& m) -> std::optional<std::string> {
                  if (!m.last) {
                      return std::nullopt;
                  }
                  return std::string(m.last->value.Heard() ? "1" : "0");
              });
    const auto counter = [&](const char* name, const char* help,
                             std::uint64_t LineCounters::*field) {
        Header(out, name, "counter", help);
        for (const LineMetrics& l : lines) {
            out += std::string(name) + "{line=\"" + EscapeLabel(l.line) + "\"} " +
                   std::to_string(l.counters.*field) + "\n";
        }
    };
    counter("tvm84h_requests_total", "Request frames sent on the line, retries included.",
            &LineCounters::requests);
    counter("tvm84h_replies_total", "Reads answered on the line (a value or an exception).",
            &LineCounters::replies);
    counter("tvm84h_timeouts_total", "Reads given up on the line without an answer.",
            &LineCounters::timeouts);
    counter("tvm84h_crc_errors_total", "Reads given up on a garbled reply (bad CRC).",
            &LineCounters::crcErrors);
    counter("tvm84h_exceptions_total", "Reads answered by an exception reply.",
            &LineCounters::exceptions);
    return out;
}

}  // namespace tvm::serve
