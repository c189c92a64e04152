// A table of readings read back from its CSV file (tvm84h watch -o, the trend's Export CSV):
//
//   time,station,temperature_C,humidity_RH,status
//   2026-12-13T14:05:09.250+01:00,1,23.5,56.2,ok
//   2026-12-13T14:05:09.420+01:00,2,,56.3,sensor-error
//   2026-12-13T14:05:09.900+01:00,3,,,no-reply
//
// Each station's rows become a TrendModel of their own (the live trend's history and
// decimation), so a file draws as the live trend would. A reading is valid when its column
// holds a number; an empty column takes the row's status (sensor-error, no-reply, crc,
// port-lost, "exception N"), and a row whose status is not "ok" breaks that station's line.
// An empty station column is station -1 (not known).
//
// Time: "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)"; the offset makes it a moment, whatever
// the zone of the machine reading it.
//
// Cost: one pass over the bytes, no allocation per row beyond the models' own (a week at 10 s
// for ten modules, 604 800 rows and 29 MB, is read in a few hundred ms; bench_log measures it).
// The file's text is kept so that the rows of chosen stations can be written out as they were.
#ifndef TVM_TREND_READINGS_LOG_H
#define TVM_TREND_READINGS_LOG_H

#include "trend_model.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace tvm::trend {

// "2026-12-13T14:05:09.250+01:00" -> ms since the epoch; nullopt for anything else.
std::optional<std::int64_t> ParseIsoTime(std::string_view text);
// "23.5" -> 235, "-0.5" -> -5, "24" -> 240; nullopt for anything else or beyond int16.
std::optional<std::int16_t> ParseTenths(std::string_view text);

class ReadingsLog {
public:
    struct Station {
        int station = -1;  // 0..255; -1 when not known
        std::unique_ptr<TrendModel> model;
        std::size_t notOk = 0;  // rows whose status was not "ok"
    };

    // The log in text (the whole file). nullopt with *why ("line 7: the time ... is not
    // ...") when it is not a table of readings; a header alone is an empty log.
    static std::optional<ReadingsLog> Parse(QByteArray text, QString* why);

    // In order of station number (not known last).
    const std::vector<Station>& Stations() const { return stations_; }
    const Station* Find(int station) const;
    std::size_t Rows() const { return rows_.size(); }
    // Oldest and newest time over the rows of the given stations; false when they hold none.
    bool Span(const std::set<int>& stations, std::int64_t* firstMs, std::int64_t* lastMs) const;
    // The header and the rows of the given stations, byte for byte as read, in file order,
    // each line ended by "\n".
    QByteArray RowsOf(const std::set<int>& stations) const;

private:
    struct Row {
        std::uint32_t offset;  // of the line in text_
        std::uint32_t length;  // without the line end
        std::int16_t station;
    };
    QByteArray text_;
    std::vector<Row> rows_;
    std::vector<Station> stations_;
};

}  // namespace tvm::trend

#endif  // TVM_TREND_READINGS_LOG_H
