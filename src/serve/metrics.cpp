#include "metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cmath>

namespace tvm::serve {
namespace {

prometheus::Labels ModuleLabels(const std::string& line, const ModuleMetrics& m) {
    return {{"line", line}, {"module", m.module}, {"station", std::to_string(m.station)}};
}

// The module's tenths as the library takes them, at the edge: 237 is 23.7 (the nearest
// double, which the text serializer prints as 23.7).
double Value(std::int16_t tenths) {
    return tenths / 10.0;
}

}  // namespace

std::string RenderMetrics(const std::vector<LineMetrics>& lines) {
    // A registry per scrape: the state lives in the service, the registry only shapes the text.
    prometheus::Registry registry;
    auto& temperature = prometheus::BuildGauge()
                            .Name("tvm84h_temperature_celsius")
                            .Help("Temperature of the module's last reading, degC.")
                            .Register(registry);
    auto& humidity = prometheus::BuildGauge()
                         .Name("tvm84h_humidity_percent")
                         .Help("Relative humidity of the module's last reading, %RH.")
                         .Register(registry);
    auto& lastGood = prometheus::BuildGauge()
                         .Name("tvm84h_last_reading_timestamp_seconds")
                         .Help("Unix time of the module's last good reading.")
                         .Register(registry);
    auto& up = prometheus::BuildGauge()
                   .Name("tvm84h_up")
                   .Help("1 while the module answers, 0 when its last read had no answer.")
                   .Register(registry);
    for (const LineMetrics& l : lines) {
        for (const ModuleMetrics& m : l.modules) {
            const prometheus::Labels labels = ModuleLabels(l.line, m);
            const bool good = m.last && m.last->value.status == device::ReadingStatus::Ok;
            if (good && m.last->value.temperature) {
                temperature.Add(labels).Set(Value(*m.last->value.temperature));
            }
            if (good && m.last->value.humidity) {
                humidity.Add(labels).Set(Value(*m.last->value.humidity));
            }
            if (m.lastGood) {
                lastGood.Add(labels).Set(static_cast<double>(m.lastGood->unixMs) / 1000.0);
            }
            if (m.last) {
                up.Add(labels).Set(m.last->value.Heard() ? 1 : 0);
            }
        }
    }
    const auto counter = [&](const char* name, const char* help,
                             std::uint64_t LineCounters::*field) {
        auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(registry);
        for (const LineMetrics& l : lines) {
            family.Add({{"line", l.line}}).Increment(static_cast<double>(l.counters.*field));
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
    prometheus::BuildGauge()
        .Name("tvm84h_build_info")
        .Help("The version of tvm84h serving these metrics; always 1.")
        .Register(registry)
        .Add({{"version", TVM84H_VERSION}})
        .Set(1);
    return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace tvm::serve
