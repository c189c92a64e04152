#include "readings_log.h"

#include "values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

namespace tvm::trend {
namespace {

// Digits at text[at, at + n) as a number; -1 when any is not a digit.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool At(std::string_view text, std::size_t at, char c) {
    return at < text.size() && text[at] == c;
}

Reading ReadingOf(std::string_view value, std::string_view status, bool* ok) {
    *ok = true;
    if (!value.empty()) {
        const std::optional<std::int16_t> tenths = ParseTenths(value);
        *ok = tenths.has_value();
        return tenths ? Reading::Tenths(*tenths) : Reading::Missing();
    }
    if (const auto parsed = device::ParseStatusWord(status)) {
        if (parsed->status == ReadingStatus::SensorError) {
            return Reading{ReadingStatus::SensorError, 0, 0};
        }
        if (parsed->status == ReadingStatus::Exception) {
            return Reading::Refused(parsed->exception);
        }
    }
    // no-reply, crc, port-lost, or a status this build does not know: nothing was read.
    return Reading::Missing();
}

}  // namespace

std::optional<std::int64_t> ParseIsoTime(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS
    const int year = Digits(t, 0, 4);
    const int month = Digits(t, 5, 2);
    const int day = Digits(t, 8, 2);
    const int hour = Digits(t, 11, 2);
    const int minute = Digits(t, 14, 2);
    const int second = Digits(t, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
        !At(t, 4, '-') || !At(t, 7, '-') || !(At(t, 10, 'T') || At(t, 10, ' ')) ||
        !At(t, 13, ':') || !At(t, 16, ':') || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    std::size_t at = 19;
    int ms = 0;
    if (At(t, at, '.')) {
        ++at;
        int scale = 100;
        const std::size_t from = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            ms += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == from) {
            return std::nullopt;
        }
    }
    int offsetMinutes = 0;
    if (At(t, at, 'Z') && at + 1 == t.size()) {
        offsetMinutes = 0;
    } else if ((At(t, at, '+') || At(t, at, '-')) && at + 6 == t.size() && At(t, at + 3, ':')) {
        const int oh = Digits(t, at + 1, 2);
        const int om = Digits(t, at + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetMinutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds =
        days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offsetMinutes} * 60;
    return seconds * 1000 + ms;
}

std::optional<std::int16_t> ParseTenths(std::string_view text) {
    std::size_t at = 0;
    const bool negative = At(text, 0, '-');
    if (negative) {
        ++at;
    }
    int value = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
        value = value * 10 + (text[at++] - '0');
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    value *= 10;
    if (At(text, at, '.')) {
        ++at;
        if (at >= text.size() || text[at] < '0' || text[at] > '9') {
            return std::nullopt;
        }
        value += text[at++] - '0';
        // Further decimals (another writer's) are cut, not rounded: the tool writes one.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < std::numeric_limits<std::int16_t>::min() ||
        value > std::numeric_limits<std::int16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int16_t>(value);
}

std::optional<ReadingsLog> ReadingsLog::Parse(QByteArray text, QString* why) {
    const auto fail = [why](std::size_t line, const QString& what) {
        if (why != nullptr) {
            *why = line == 0 ? what : QStringLiteral("line %1: %2").arg(line).arg(what);
        }
        return std::nullopt;
    };
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(0, QStringLiteral("the file is larger than 4 GiB"));
    }
    ReadingsLog log;
    const char* const base = text.constData();
    const std::size_t size = static_cast<std::size_t>(text.size());
    // Every line is at most one row of one station: the models never drop a row.
    std::size_t lines = 1;
    for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', base + size - p)));
         ++p) {
        ++lines;
    }
    std::array<int, 257> index;  // station + 1 -> position in stations_, -1: none yet
    index.fill(-1);
    std::size_t pos = 0;
    std::size_t lineNo = 0;
    bool header = true;
    while (pos < size) {
        const char* nl = static_cast<const char*>(std::memchr(base + pos, '\n', size - pos));
        const std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - base) : size;
        std::string_view line(base + pos, end - pos);
        const std::size_t offset = pos;
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (header) {
            if (line.substr(0, 3) == "\xEF\xBB\xBF") {
                line.remove_prefix(3);
            }
            if (line != device::kReadingsCsvHeader) {
                return fail(lineNo, QStringLiteral("the header is not \"%1\": not a table of "
                                                   "readings")
                                        .arg(QLatin1String(device::kReadingsCsvHeader.data(),
                                                           device::kReadingsCsvHeader.size())));
            }
            header = false;
            continue;
        }
        if (line.empty()) {
            continue;
        }
        std::array<std::string_view, 5> field;
        std::size_t n = 0;
        for (std::size_t from = 0;;) {
            const std::size_t comma = line.find(',', from);
            if (n == field.size()) {
                n = field.size() + 1;  // too many
                break;
            }
            field[n++] = line.substr(from, comma == std::string_view::npos ? comma : comma - from);
            if (comma == std::string_view::npos) {
                break;
            }
            from = comma + 1;
        }
        if (n != field.size()) {
            return fail(lineNo, QStringLiteral("%1 columns where the header has 5").arg(n));
        }
        const std::optional<std::int64_t> ms = ParseIsoTime(field[0]);
        if (!ms) {
            return fail(lineNo, QStringLiteral("the time \"%1\" is not like "
                                               "2026-12-13T14:05:09.250+01:00")
                                    .arg(QString::fromUtf8(field[0].data(),
                                                           static_cast<qsizetype>(field[0].size()))));
        }
        int station = -1;
        if (!field[1].empty()) {
            const auto [p, ec] =
                std::from_chars(field[1].data(), field[1].data() + field[1].size(), station);
            if (ec != std::errc() || p != field[1].data() + field[1].size() || station < 0 ||
                station > 255) {
                return fail(lineNo, QStringLiteral("the station \"%1\" is not 0 to 255")
                                        .arg(QString::fromUtf8(
                                            field[1].data(), static_cast<qsizetype>(field[1].size()))));
            }
        }
        TrendPoint point;
        point.ms = *ms;
        point.station = static_cast<std::int16_t>(station);
        bool okT = true;
        bool okH = true;
        point.temperature = ReadingOf(field[2], field[4], &okT);
        point.humidity = ReadingOf(field[3], field[4], &okH);
        if (!okT || !okH) {
            return fail(lineNo, QStringLiteral("a reading is not a number with one decimal"));
        }
        int& slot = index[static_cast<std::size_t>(station + 1)];
        if (slot < 0) {
            slot = static_cast<int>(log.stations_.size());
            Station s;
            s.station = station;
            s.model = std::make_unique<TrendModel>(lines);
            log.stations_.push_back(std::move(s));
            point.startsRun = true;
        }
        Station& s = log.stations_[static_cast<std::size_t>(slot)];
        if (field[4] != "ok") {
            ++s.notOk;
        }
        s.model->Append(point);
        log.rows_.push_back({static_cast<std::uint32_t>(offset),
                             static_cast<std::uint32_t>(line.size()),
                             static_cast<std::int16_t>(station)});
    }
    if (header) {
        return fail(0, QStringLiteral("the file is empty: not a table of readings"));
    }
    std::sort(log.stations_.begin(), log.stations_.end(), [](const Station& a, const Station& b) {
        // Known stations ascending, the unknown one last.
        return static_cast<unsigned>(a.station) < static_cast<unsigned>(b.station);
    });
    log.text_ = std::move(text);
    return log;
}

const ReadingsLog::Station* ReadingsLog::Find(int station) const {
    for (const Station& s : stations_) {
        if (s.station == station) {
            return &s;
        }
    }
    return nullptr;
}

bool ReadingsLog::Span(const std::set<int>& stations, std::int64_t* firstMs,
                       std::int64_t* lastMs) const {
    bool any = false;
    for (const Station& s : stations_) {
        if (!stations.contains(s.station) || s.model->Empty()) {
            continue;
        }
        const std::int64_t first = s.model->At(0).ms;
        const std::int64_t last = s.model->At(s.model->Size() - 1).ms;
        *firstMs = any ? std::min(*firstMs, first) : first;
        *lastMs = any ? std::max(*lastMs, last) : last;
        any = true;
    }
    return any;
}

QByteArray ReadingsLog::RowsOf(const std::set<int>& stations) const {
    QByteArray out(device::kReadingsCsvHeader.data(),
                   static_cast<qsizetype>(device::kReadingsCsvHeader.size()));
    out += '\n';
    for (const Row& row : rows_) {
        if (stations.contains(row.station)) {
            out.append(text_.constData() + row.offset, row.length);
            out += '\n';
        }
    }
    return out;
}

}  // namespace tvm::trend
