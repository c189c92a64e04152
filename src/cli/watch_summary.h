// What a watch saw, per station, for the summary it prints at its end (Ctrl+C, -n, -d): rows,
// each status counted (ok, sensor-error, no-reply, crc, exception N, port-lost), and the
// longest gap: the longest time from an ok row of the station to its next ok row, counted
// from the watch's start before its first ok row and up to the end after its last one (a
// station read every 10 s with one round missed: 20 s; one that never answered: the whole
// watch). Times in microseconds of any monotonic clock.
#ifndef TVM_CLI_WATCH_SUMMARY_H
#define TVM_CLI_WATCH_SUMMARY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::cli {

class WatchSummary {
public:
    explicit WatchSummary(std::int64_t startUs) : startUs_(startUs) {}

    // One row of station with its status word, taken at atUs.
    void Add(int station, std::string_view status, std::int64_t atUs);

    // The table, a header line and one line per station in the order they were first seen,
    // the gaps in seconds with one decimal:
    //   station  rows    ok  sensor-error  no-reply   crc  exception  port-lost  longest-gap
    //         1    60    58             0         2     0          0          0       30.0 s
    std::vector<std::string> Lines(std::int64_t endUs) const;

private:
    struct Station {
        int station = 0;
        long rows = 0;
        long ok = 0;
        long sensorError = 0;
        long noReply = 0;
        long crc = 0;
        long exception = 0;
        long portLost = 0;
        std::int64_t lastOkUs = 0;  // or the start
        std::int64_t longestUs = 0;
    };
    std::int64_t startUs_;
    std::vector<Station> stations_;
};

}  // namespace tvm::cli

#endif  // TVM_CLI_WATCH_SUMMARY_H
