// watch: temperature and humidity at a fixed interval, as a table, CSV or JSON lines; with
// several stations, each module in turn, one row per module per round.
#include "commands.h"
#include "read_module.h"
#include "registers.h"
#include "safe_file.h"
#include "values.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace tvm::cli {
namespace {

struct Row {
    std::string time;
    device::Reading reading;
};

// printf into a string.
template <typename... Args>
std::string Printf(const char* format, Args... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

// Tenths with one decimal, or empty when there is no value.
std::string Tenths(const std::optional<std::int16_t>& tenths) {
    return tenths ? device::TenthsText(*tenths) : std::string();
}

std::string RowText(Format format, const Row& row) {
    const device::Reading& r = row.reading;
    const std::string t = Tenths(r.temperature);
    const std::string h = Tenths(r.humidity);
    const std::string status = device::StatusWord(r);
    switch (format) {
        case Format::Text:
            return Printf("%-29s %7d %11s %8s  %s\n", row.time.c_str(), r.station, t.c_str(),
                          h.c_str(), status.c_str());
        case Format::Csv:
            return Printf("%s,%d,%s,%s,%s\n", row.time.c_str(), r.station, t.c_str(), h.c_str(),
                          status.c_str());
        case Format::Json: {
            const auto value = [](const std::string& v) { return v.empty() ? "null" : v; };
            return Printf(
                "{\"time\":%s,\"station\":%d,\"temperature\":%s,\"humidity\":%s,"
                "\"status\":%s}\n",
                JsonString(row.time).c_str(), r.station, value(t).c_str(), value(h).c_str(),
                JsonString(status).c_str());
        }
    }
    return {};
}

std::string HeaderText(Format format) {
    if (format == Format::Text) {
        return Printf("%-29s %7s %11s %8s  %s\n", "time", "station", "temperature", "humidity",
                      "status");
    }
    return format == Format::Csv ? std::string(device::kReadingsCsvHeader) + "\n" : "";
}

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// While the port is lost, one round (of port-lost rows) at most this often.
constexpr std::int64_t kReopenEveryUs = 500'000;

}  // namespace

Exit RunWatch(const CommonOptions& common, const WatchArgs& args) {
    Session session(common);
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const Format format = common.OutputFormat();
    // -o: the rows are also written to a file, as they come, for as long as the watch runs. A
    // temporary file and a rename per row would rewrite the whole log each time; instead each
    // row is written in place with checked writes, and the first that fails (a full disk, the
    // file size limit) ends the watch with the system's reason and exit 1.
    files::AppendLog log;
    const auto logFailed = [&args](const QString& why) {
        Error(args.output + ": cannot be written: " + why.toStdString());
        return Exit::Failure;
    };
    if (!args.output.empty()) {
        QString why;
        if (!log.Open(QString::fromStdString(args.output), &why) ||
            !log.Write(QByteArray::fromStdString(HeaderText(format)), &why)) {
            return logFailed(why);
        }
    }
    // With a file, the terminal still shows the table; a pipe gets nothing.
    const bool toStdout = !log.IsOpen() || IsTerminal(stdout);
    const Format stdoutFormat = log.IsOpen() ? Format::Text : format;
    if (toStdout) {
        Print(HeaderText(stdoutFormat));
    }

    const std::string label = session.Label().toStdString();
    const std::int64_t intervalUs =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(args.intervalS * 1e6));
    const std::int64_t start = session.Waiter().NowUs();
    const std::int64_t end = args.durationS > 0
                                 ? start + static_cast<std::int64_t>(args.durationS * 1e6)
                                 : std::numeric_limits<std::int64_t>::max();
    std::int64_t next = start;
    long rounds = 0;
    bool toldSlow = false;
    while (!StopRequested() && session.Waiter().NowUs() < end &&
           (args.count <= 0 || rounds < args.count)) {
        const std::int64_t roundStart = session.Waiter().NowUs();
        // One row per station: a module that does not answer is a row of its own and the
        // round goes on with the next.
        for (const int st : common.stations) {
            if (StopRequested()) {
                break;
            }
            const auto station = static_cast<std::uint8_t>(st);
            if (!session.IsOpen() && session.Reopen()) {
                Note(label + " is back");
            }
            Row row;
            row.time = LocalTimestamp();
            const master::ModuleRead read = master::ReadModule(session, station);
            row.reading = read.reading;
            if (read.temperature.status == Status::PortLost ||
                (read.humidity && read.humidity->status == Status::PortLost)) {
                if (read.temperature.attempts > 0 || read.humidity) {  // lost now, not before
                    Note(label + " lost; it is reopened when it is back");
                }
            }
            if (QString why;
                log.IsOpen() && !log.Write(QByteArray::fromStdString(RowText(format, row)), &why)) {
                return logFailed(why);
            }
            if (toStdout) {
                Print(RowText(stdoutFormat, row));
            }
        }
        ++rounds;
        next += intervalUs;
        if (!session.IsOpen()) {
            // A lost port is tried again at most every kReopenEveryUs, however short the
            // interval: -i 0 would otherwise write port-lost rows as fast as the loop turns.
            next = std::max(next, roundStart + kReopenEveryUs);
        }
        const std::int64_t now = session.Waiter().NowUs();
        if (next < now) {
            if (intervalUs > 0 && !toldSlow) {
                Note("a round of " + std::to_string(common.stations.size()) + " station(s) took " +
                     std::to_string((now - roundStart) / 1000) + " ms, longer than the interval (" +
                     std::to_string(intervalUs / 1000) +
                     " ms): rounds follow each other as fast as the line allows");
                toldSlow = true;
            }
            next = now;  // a late round does not make the next ones come in a burst
        }
        if (args.count > 0 && rounds >= args.count) {
            break;
        }
        session.Pause(std::min(next, end));
    }
    if (QString why; !log.Close(&why)) {
        return logFailed(why);
    }
    return Exit::Ok;
}

}  // namespace tvm::cli
