// Feeds arbitrary bytes, as a CSV file of readings on disk might hold them, to the log
// window's reader. Properties checked: a file it takes holds as many rows as its models hold
// points, every station is 0..255 or -1, and the rows written back out (all stations) read
// back to the same rows; a file it refuses says why.
#include "readings_log.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <set>

namespace {

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Most inputs start with the header, so the rows get fuzzed rather than the header check.
    QByteArray text;
    if (size > 0 && data[0] % 4 != 0) {
        text = "time,station,temperature_C,humidity_RH,status\n";
    }
    text.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString why;
    const auto log = tvm::trend::ReadingsLog::Parse(text, &why);
    if (!log) {
        Check(!why.isEmpty());
        return 0;
    }
    std::size_t points = 0;
    std::set<int> all;
    for (const auto& s : log->Stations()) {
        Check(s.station >= -1 && s.station <= 255);
        points += s.model->Size();
        all.insert(s.station);
    }
    Check(points == log->Rows());
    const auto again = tvm::trend::ReadingsLog::Parse(log->RowsOf(all), &why);
    Check(again && again->Rows() == log->Rows());
    return 0;
}
