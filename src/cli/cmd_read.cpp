// read: fields of one module, or of each module of a list, as text, CSV or JSON.
#include "commands.h"
#include "module_steps.h"
#include "registers.h"
#include "values.h"

#include <cstdio>

namespace tvm::cli {

Exit RunRead(const CommonOptions& common, const ReadArgs& args) {
    std::vector<const device::RegisterSpec*> fields;
    for (const std::string& name : args.fields) {
        const device::RegisterSpec* spec = device::FindRegister(name);
        if (spec == nullptr) {
            Error("no field \"" + name + "\"; fields: " + ReadableNames());
            return Exit::Usage;
        }
        if (spec->access == device::Access::Command) {
            Error(name + " is a command, not a field: use tvm84h " + name);
            return Exit::Usage;
        }
        fields.push_back(spec);
    }
    if (fields.empty()) {
        for (const device::RegisterSpec& spec : device::Registers()) {
            if (spec.access != device::Access::Command) {
                fields.push_back(&spec);
            }
        }
    }
    Session session(common);
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const Format format = common.OutputFormat();
    Exit result = Exit::Ok;
    if (format == Format::Csv) {
        std::printf("station,field,value,unit\n");
    }
    const bool several = common.stations.size() > 1;
    for (int rep = 0; rep < args.repeat && !StopRequested(); ++rep) {
        // Each station in turn; one that does not answer is reported and the next is read.
        for (const int st : common.stations) {
            if (StopRequested()) {
                break;
            }
            const auto station = static_cast<std::uint8_t>(st);
            if (several && format == Format::Text) {
                std::printf("%sstation %d\n", st == common.stations.front() && rep == 0 ? "" : "\n",
                            st);
            }
            std::string json;
            bool sensorError = false;
            bool failed = false;  // no reply, or a garbled one: the rest of its fields skipped
            // A JSON row closes with its status: "ok", or "sensor-error" when a field read
            // null.
            const auto closeJson = [&json, &sensorError] {
                std::printf("%s,\"status\":\"%s\"}\n", json.c_str(),
                            sensorError ? "sensor-error" : "ok");
            };
            for (const device::RegisterSpec* spec : fields) {
                const Outcome o = session.Read(station, spec->address);
                if (o.status != Status::Ok) {
                    const Exit e = session.Report(o, "read of " + Name(*spec));
                    if (result == Exit::Ok) {
                        result = e;
                    }
                    if (o.status == Status::Exception) {
                        continue;  // the next field may well be there
                    }
                    failed = true;
                    break;
                }
                const device::Value value = device::Decode(*spec, o.reply.values.at(0));
                sensorError = sensorError || value.kind == device::ValueKind::SensorError;
                switch (format) {
                    case Format::Text:
                        std::printf(
                            "%-20s %s%s\n", Name(*spec).c_str(), value.WithUnit().c_str(),
                            value.outOfRange
                                ? (" (outside " + device::DescribeRange(*spec) + ")").c_str()
                                : "");
                        break;
                    case Format::Csv:
                        std::printf("%d,%s,%s,%s\n", o.reply.station, Name(*spec).c_str(),
                                    CsvField(value.text).c_str(), std::string(spec->unit).c_str());
                        break;
                    case Format::Json:
                        json += (json.empty() ? "{\"station\":" + std::to_string(o.reply.station)
                                              : std::string()) +
                                "," + JsonString(Name(*spec)) + ":" + JsonValue(value);
                        break;
                }
            }
            if (format == Format::Json && !json.empty()) {
                closeJson();
            }
            std::fflush(stdout);
            if (failed && !several) {
                return result;  // one module, and it is not answering: no further repeat
            }
        }
    }
    return result;
}

}  // namespace tvm::cli
