// The trend as text: comma-separated values for a spreadsheet, one row per point held.
//
//   time,temperature_C,humidity_RH,status
//   2026-12-13T14:05:09.250+01:00,23.5,56.2,ok
//   2026-12-13T14:05:11.250+01:00,,56.3,temperature sensor error
//   2026-12-13T14:05:13.250+01:00,,,temperature no reply; humidity no reply
//
// time: ISO 8601 local time with milliseconds and the offset from UTC in force at that moment.
// A value is the reading in degrees Celsius or percent RH with one decimal; it is empty when
// the reading is not valid, and the status says why. Lines end in "\n" (SaveTextFile turns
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

using UtcOffsetFn = std::function<int(std::int64_t ms)>;
inline constexpr const char* kCsvHeader = "time,temperature_C,humidity_RH,status";
// The header and one row per point of model, oldest first.
QString TrendCsv(const TrendModel& model, const UtcOffsetFn& utcOffset = LocalUtcOffset);

}  // namespace tvm::trend

#endif  // TVM_TREND_TREND_CSV_H
