#include "watch_summary.h"

#include "reading.h"

#include <algorithm>
#include <cstdio>

namespace tvm::cli {

void WatchSummary::Add(int station, std::string_view status, std::int64_t atUs) {
    auto it = std::find_if(stations_.begin(), stations_.end(),
                           [station](const Station& s) { return s.station == station; });
    if (it == stations_.end()) {
        Station s;
        s.station = station;
        s.lastOkUs = startUs_;
        stations_.push_back(s);
        it = stations_.end() - 1;
    }
    Station& s = *it;
    ++s.rows;
    const auto parsed = device::ParseStatusWord(status);
    if (!parsed) {
        return;
    }
    switch (parsed->status) {
        case device::ReadingStatus::Ok:
            ++s.ok;
            s.longestUs = std::max(s.longestUs, atUs - s.lastOkUs);
            s.lastOkUs = atUs;
            break;
        case device::ReadingStatus::SensorError:
            ++s.sensorError;
            break;
        case device::ReadingStatus::NoReply:
            ++s.noReply;
            break;
        case device::ReadingStatus::Crc:
            ++s.crc;
            break;
        case device::ReadingStatus::Exception:
            ++s.exception;
            break;
        case device::ReadingStatus::PortLost:
            ++s.portLost;
            break;
    }
}

std::vector<std::string> WatchSummary::Lines(std::int64_t endUs) const {
    std::vector<std::string> lines;
    char line[160];
    std::snprintf(line, sizeof line, "%7s %5s %5s %13s %9s %5s %10s %10s %12s", "station", "rows",
                  "ok", "sensor-error", "no-reply", "crc", "exception", "port-lost", "longest-gap");
    lines.emplace_back(line);
    for (const Station& s : stations_) {
        const std::int64_t gapUs = std::max(s.longestUs, endUs - s.lastOkUs);
        const long tenths = static_cast<long>((gapUs + 50'000) / 100'000);
        std::snprintf(line, sizeof line, "%7d %5ld %5ld %13ld %9ld %5ld %10ld %10ld %8ld.%ld s",
                      s.station, s.rows, s.ok, s.sensorError, s.noReply, s.crc, s.exception,
                      s.portLost, tenths / 10, tenths % 10);
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace tvm::cli
