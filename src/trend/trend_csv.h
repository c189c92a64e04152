// The trend as text: comma-separated values for a spreadsheet, one row per point held, in the
// format of every table of readings (tvm84h watch -f csv writes the same columns and statuses).
//
//   time,station,temperature_C,humidity_RH,status
//   2026-12-13T14:05:09.250+01:00,1,23.5,56.2,ok
//   2026-12-13T14:05:11.250+01:00,1,,56.3,sensor-error
//   2026-12-13T14:05:13.250+01:00,1,,,no-reply
//
// time: ISO 8601 local time with milliseconds and the offset from UTC in force at that moment.
// station: the station read (empty when not known). A value is the reading in degrees Celsius
// or percent RH with one decimal; it is empty when the reading is not valid, and the status
// says why: ok, or the first channel that is not valid as sensor-error, no-reply or
// "exception N" (its code in decimal). Lines end in "\n" (SaveTextFile turns
// them into the platform's line ends).
#ifndef TVM_TREND_TREND_CSV_H
#define TVM_TREND_TREND_CSV_H

#include "trend_model.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace tvm::trend {

// Seconds east of UTC of the local time zone at the moment ms (ms since the epoch).
int LocalUtcOffset(std::int64_t ms);
// "2026-12-13T14:05:09.250+01:00": the moment ms at utcOffsetSeconds east of UTC.
QString IsoTime(std::int64_t ms, int utcOffsetSeconds);
// Tenths with one decimal: 235 -> "23.5", -5 -> "-0.5", 250 -> "25.0".
QString TenthsText(std::int16_t tenths);
// "ok", "sensor error", "no reply", "exception 02: illegal data address".
QString ReadingText(const Reading& reading);
// "ok" when both readings are valid; else the channels that are not, each with its reading's
// text, joined by "; " ("temperature sensor error; humidity no reply").
QString StatusText(const TrendPoint& point);

// "ok", "sensor-error", "no-reply", "exception 2": the row's status in the CSV.
QString CsvStatus(const TrendPoint& point);

using UtcOffsetFn = std::function<int(std::int64_t ms)>;
// The header and one row per point of model, oldest first.
QString TrendCsv(const TrendModel& model, const UtcOffsetFn& utcOffset = LocalUtcOffset);

}  // namespace tvm::trend

#endif  // TVM_TREND_TREND_CSV_H
