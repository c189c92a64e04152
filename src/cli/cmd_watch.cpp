// watch: temperature and humidity at a fixed interval, as a table, CSV or JSON lines.
#include "commands.h"
#include "registers.h"
#include "values.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace tvm::cli {
namespace {

struct Row {
    std::string time;
    int station = 0;
    std::optional<device::Value> temperature;
    std::optional<device::Value> humidity;
    std::string status;
};

// The watch status of a failed read.
std::string RowStatus(const Outcome& o) {
    switch (o.status) {
        case Status::Ok:
            return "ok";
        case Status::NoReply:
        case Status::OtherStation:
            return "timeout";
        case Status::BadCrc:
        case Status::Unexpected:
            return "crc";
        case Status::Exception:
            return "exception " + std::to_string(o.reply.exception);
        case Status::PortLost:
        case Status::PortError:
            return "port-lost";
    }
    return "unknown";
}

std::string TextOf(const std::optional<device::Value>& value) {
    return value ? value->text : std::string();
}

void PrintRow(std::FILE* out, Format format, const Row& row) {
    const std::string t = TextOf(row.temperature);
    const std::string h = TextOf(row.humidity);
    switch (format) {
        case Format::Text:
            std::fprintf(out, "%-29s %7d %11s %8s  %s\n", row.time.c_str(), row.station, t.c_str(),
                         h.c_str(), row.status.c_str());
            break;
        case Format::Csv:
            std::fprintf(out, "%s,%d,%s,%s,%s\n", row.time.c_str(), row.station, t.c_str(),
                         h.c_str(), row.status.c_str());
            break;
        case Format::Json: {
            const auto value = [](const std::optional<device::Value>& v) {
                return v ? JsonValue(*v) : std::string("null");
            };
            std::fprintf(out,
                         "{\"time\":%s,\"station\":%d,\"temperature\":%s,\"humidity\":%s,"
                         "\"status\":%s}\n",
                         JsonString(row.time).c_str(), row.station, value(row.temperature).c_str(),
                         value(row.humidity).c_str(), JsonString(row.status).c_str());
            break;
        }
    }
    std::fflush(out);
}

void PrintHeader(std::FILE* out, Format format) {
    if (format == Format::Text) {
        std::fprintf(out, "%-29s %7s %11s %8s  %s\n", "time", "station", "temperature", "humidity",
                     "status");
    } else if (format == Format::Csv) {
        std::fprintf(out, "time,station,temperature,humidity,status\n");
    }
    std::fflush(out);
}

}  // namespace

Exit RunWatch(const CommonOptions& common, const WatchArgs& args) {
    Session session(common);
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const Format format = common.OutputFormat();
    std::FILE* file = nullptr;
    if (!args.output.empty()) {
        file = std::fopen(args.output.c_str(), "w");
        if (file == nullptr) {
            Error(args.output + ": cannot be written");
            return Exit::Failure;
        }
        PrintHeader(file, format);
    }
    // With a file, the terminal still shows the table; a pipe gets nothing.
    const bool toStdout = file == nullptr || IsTerminal(stdout);
    const Format stdoutFormat = file != nullptr ? Format::Text : format;
    if (toStdout) {
        PrintHeader(stdout, stdoutFormat);
    }

    const auto station = static_cast<std::uint8_t>(common.station);
    const std::string label = session.Label().toStdString();
    const std::int64_t intervalUs =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(args.intervalS * 1e6));
    const std::int64_t start = session.Waiter().NowUs();
    const std::int64_t end = args.durationS > 0
                                 ? start + static_cast<std::int64_t>(args.durationS * 1e6)
                                 : std::numeric_limits<std::int64_t>::max();
    std::int64_t next = start;
    long rows = 0;
    while (!StopRequested() && session.Waiter().NowUs() < end &&
           (args.count <= 0 || rows < args.count)) {
        Row row;
        row.time = LocalTimestamp();
        row.station = station;
        if (!session.IsOpen() && session.Reopen()) {
            Note(label + " is back");
        }
        if (!session.IsOpen()) {
            row.status = "port-lost";
        } else {
            const Outcome t = session.Read(station, device::kRegTemperature);
            Outcome h;
            if (t.status == Status::Ok) {
                row.station = t.reply.station;
                row.temperature = device::Decode(*device::FindRegister(device::kRegTemperature),
                                                 t.reply.values.at(0));
                h = session.Read(station, device::kRegHumidity);
                if (h.status == Status::Ok) {
                    row.humidity = device::Decode(*device::FindRegister(device::kRegHumidity),
                                                  h.reply.values.at(0));
                }
            }
            const Outcome& failed = t.status != Status::Ok ? t : h;
            if (failed.status != Status::Ok) {
                row.status = RowStatus(failed);
            } else if (row.temperature->kind == device::ValueKind::SensorError ||
                       row.humidity->kind == device::ValueKind::SensorError) {
                row.status = "sensor-error";
            } else {
                row.status = "ok";
            }
            if (failed.status == Status::PortLost) {
                Note(label + " lost; it is reopened when it is back");
            }
        }
        if (file != nullptr) {
            PrintRow(file, format, row);
        }
        if (toStdout) {
            PrintRow(stdout, stdoutFormat, row);
        }
        ++rows;
        next += intervalUs;
        const std::int64_t now = session.Waiter().NowUs();
        if (next < now) {
            next = now;  // a late row does not make the next ones come in a burst
        }
        if (args.count > 0 && rows >= args.count) {
            break;
        }
        session.Pause(std::min(next, end));
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    return Exit::Ok;
}

}  // namespace tvm::cli
