// scan and ports: the subcommands that look at every port.
#include "commands.h"
#include "number_list.h"
#include "registers.h"
#include "scan.h"
#include "scan_output.h"
#include "values.h"

#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tvm::cli {

std::optional<std::vector<std::uint8_t>> ParseStations(const std::string& text) {
    const auto list = device::ParseNumberList(text, 0, device::kMaxAddress);
    if (!list) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(list->values.begin(), list->values.end());
}

std::string SlowModuleNote(const ScanHit& hit) {
    // Half as long again as it took, in whole tenths of a second.
    const std::int64_t ms = std::max<std::int64_t>(100, (*hit.slowMs * 3 / 2 + 99) / 100 * 100);
    return "station " + std::to_string(hit.station) + " at " + Describe(hit.line) +
           " answers slowly (about " + std::to_string(*hit.slowMs) + " ms, past the scan's " +
           "timeout): give it -t " + std::to_string(ms) + " (or more) when you talk to it";
}

std::string ScanHitLine(const ScanHit& hit, Format format, const std::string& gateway) {
    LineSettings line = hit.line;
    if (hit.moduleStopBits) {
        line.stopBits = *hit.moduleStopBits;
    }
    const auto& spec = *device::FindRegister(device::kRegTemperature);
    const std::optional<device::Value> temp =
        hit.temperature ? std::optional(device::Decode(spec, *hit.temperature)) : std::nullopt;
    const bool serial = gateway.empty();
    const std::string port = serial ? "COM" + std::to_string(hit.port) : gateway;
    switch (format) {
        case Format::Text: {
            std::string text = port + "  ";
            if (serial) {
                text += Describe(line) + "  ";
            }
            text += "station " + std::to_string(hit.station);
            if (temp) {
                text += "  temperature " + temp->WithUnit();
            } else if (hit.exception) {
                text += "  (" + device::DescribeException(*hit.exception) + ")";
            }
            return text;
        }
        case Format::Csv:
            return CsvField(port) + "," +
                   (serial
                        ? std::to_string(line.baud) + "," + std::string(ParityName(line.parity)) +
                              "," + std::to_string(line.stopBits)
                        : std::string(",,")) +
                   "," + std::to_string(hit.station) + "," + (temp ? temp->text : std::string());
        case Format::Json:
            return "{\"port\":" + JsonString(port) +
                   ",\"baud\":" + (serial ? std::to_string(line.baud) : "null") +
                   ",\"parity\":" + (serial ? JsonString(ParityName(line.parity)) : "null") +
                   ",\"stop_bits\":" + (serial ? std::to_string(line.stopBits) : "null") +
                   ",\"station\":" + std::to_string(hit.station) +
                   ",\"temperature\":" + (temp ? JsonValue(*temp) : std::string("null")) + "}";
    }
    return {};
}

ScanProgressLine::ScanProgressLine(bool verbose) : enabled_(IsTerminal(stderr) && !verbose) {}

void ScanProgressLine::Show(const std::string& what, const ScanProgress& p) {
    if (!enabled_) {
        return;
    }
    std::fprintf(stderr, "\rscanning %s: %d/%d probes, %d found", what.c_str(), p.done, p.total,
                 p.found);
    std::fflush(stderr);
    shown_ = true;
}

void ScanProgressLine::Clear() {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }
}

Exit RunScan(const CommonOptions& common, const ScanArgs& args) {
    if (!args.port.empty()) {
        return RunNetworkScan(common, args);
    }
    QtPComm pcomm;
    std::vector<int> ports;
    if (args.ports.empty()) {
        for (const auto& [n, path] : pcomm.Ports().Ports()) {
            ports.push_back(n);
        }
        if (ports.empty()) {
            Error("no serial port found; plug the adapter in, or name ports with --ports");
            return Exit::Port;
        }
    } else if (const auto list = ParsePortList(QString::fromStdString(args.ports))) {
        ports = *list;
    } else {
        Error("--ports " + args.ports + ": give numbers or ranges, as in 1-16 or COM1,COM3");
        return Exit::Usage;
    }
    const std::vector<std::int32_t> rates = args.rates.empty() ? Scan::DefaultRates() : args.rates;
    for (const std::int32_t rate : rates) {
        if (!RateSupported(rate)) {
            Error("--rates: " + std::to_string(rate) + " bit/s cannot be set on a port (" +
                  std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + ")");
            return Exit::Usage;
        }
    }
    std::vector<Parity> parities;
    for (const std::string& p : args.parities) {
        const auto parity = ParseParity(p);
        if (!parity) {
            Error("--parity " + p + ": give none, even or odd");
            return Exit::Usage;
        }
        parities.push_back(*parity);
    }
    if (parities.empty()) {
        parities = {Parity::None, Parity::Even, Parity::Odd};
    }
    const std::vector<int> stopBits = args.stopBits.empty() ? std::vector<int>{1} : args.stopBits;
    const auto stations = ParseStations(args.stations.empty() ? "0" : args.stations);
    if (!stations) {
        Error("--stations " + args.stations + ": give 0, a range such as 1-247, or a list");
        return Exit::Usage;
    }

    ScanPlan plan;
    plan.ports = ports;
    plan.lines = Scan::Lines(rates, parities, stopBits);
    plan.stations = *stations;
    // With 0 among them, the others are asked one at a time only where station 0 draws a
    // garbled reply (several modules answering at once); without others, 1 to 247 are.
    if (std::find(stations->begin(), stations->end(), 0) != stations->end()) {
        for (const std::uint8_t st : *stations) {
            if (st != 0) {
                plan.sweep.push_back(st);
            }
        }
        plan.stations = {0};
    }
    plan.timeoutUs = common.timeoutMs > 0 ? std::int64_t{common.timeoutMs} * 1000 : 0;
    plan.echo = common.Echo();

    EventWaiter waiter;
    Scan scan(pcomm, waiter, plan);
    const Format format = common.OutputFormat();
    ScanProgressLine progress(common.verbose);
    const std::string scanning = std::to_string(ports.size()) + " ports";
    if (format == Format::Csv) {
        std::printf("%s\n", kScanCsvHeader);
    }
    scan.onHit = [&](const ScanHit& hit) {
        progress.Clear();
        std::printf("%s\n", ScanHitLine(hit, format).c_str());
        std::fflush(stdout);
        if (hit.slowMs) {
            Note(SlowModuleNote(hit));
        }
    };
    scan.onProgress = [&](const ScanProgress& p) { progress.Show(scanning, p); };
    std::size_t unopened = 0;  // ports of the plan that did not open
    scan.onPortFailed = [&](int port, int) {
        ++unopened;
        const OpenDiagnosis d = DiagnoseOpenFailure(pcomm, port, QStringLiteral("COM%1").arg(port));
        const bool named = !args.ports.empty();
        if (common.verbose || named || d.problem == OpenProblem::Busy ||
            d.problem == OpenProblem::PermissionDenied) {
            progress.Clear();
            Error(d.message + " (skipped)");
        }
    };
    scan.onSweep = [&](int port, const LineSettings& line, std::size_t count) {
        progress.Clear();
        Note("COM" + std::to_string(port) + ": station 0 draws a garbled reply at " +
             Describe(line) + ": several modules share the line; asking " + std::to_string(count) +
             " stations one at a time");
    };
    scan.stop = [] { return StopRequested(); };
    if (common.verbose) {
        scan.onFrame = [](int port, const std::string& line) {
            Note("COM" + std::to_string(port) + " " + line);
        };
    }
    const int found = scan.Run();
    progress.Clear();
    if (StopRequested()) {
        Error("scan stopped before its end: " + std::to_string(found) + " module(s) found so far");
        return Exit::Interrupted;
    }
    if (found == 0) {
        Error("no module found on " + std::to_string(ports.size()) + " port(s) at " +
              std::to_string(plan.lines.size()) +
              " line settings; check power and wiring, or widen the search (--rates, --parity, "
              "--stop-bits, --stations)");
        return unopened == ports.size() ? Exit::Port : Exit::NoReply;
    }
    return Exit::Ok;
}

Exit RunPorts(const CommonOptions& common) {
    QtPComm pcomm;
    const auto ports = pcomm.Ports().Ports();
    const Format format = common.OutputFormat();
    if (ports.empty()) {
        Error("no serial port found (TVM84H_PORT_DIR or the system's ports)");
        return Exit::Ok;
    }
    if (format == Format::Csv) {
        std::printf("port,device,state,description,usb_id,serial,manufacturer\n");
    }
    for (const auto& [n, path] : ports) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        std::string state = "free";
        if (canonical.isEmpty()) {
            state = "missing";
        } else if (pcomm.sio_open(n) == kSioOk) {
            pcomm.sio_close(n);
        } else {
            const OpenDiagnosis d = DiagnoseOpenFailure(pcomm, n, QStringLiteral("COM%1").arg(n));
            state = d.problem == OpenProblem::PermissionDenied ? "no-access"
                    : d.problem == OpenProblem::Busy           ? "busy"
                    : d.problem == OpenProblem::Refused        ? "unusable"
                                                               : "missing";
        }
        std::string usb;
        std::string serial;
        std::string maker;
        std::string description;
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
            if (canonical.isEmpty() ||
                QFileInfo(info.systemLocation()).canonicalFilePath() != canonical) {
                continue;
            }
            if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
                usb = QStringLiteral("%1:%2")
                          .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                          .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'))
                          .toStdString();
            }
            serial = info.serialNumber().toStdString();
            maker = info.manufacturer().toStdString();
            description = info.description().toStdString();
        }
        const std::string port = "COM" + std::to_string(n);
        const std::string device = pcomm.DescribePort(n).toStdString();
        switch (format) {
            case Format::Text: {
                std::string text = port + "  " + device + "  " + state;
                for (const std::string& extra : {description, usb.empty() ? "" : "USB " + usb,
                                                 serial.empty() ? "" : "serial " + serial, maker}) {
                    if (!extra.empty() && device.find(extra) == std::string::npos) {
                        text += "  " + extra;
                    }
                }
                std::printf("%s\n", text.c_str());
                break;
            }
            case Format::Csv:
                std::printf("%s,%s,%s,%s,%s,%s,%s\n", port.c_str(), CsvField(device).c_str(),
                            state.c_str(), CsvField(description).c_str(), usb.c_str(),
                            CsvField(serial).c_str(), CsvField(maker).c_str());
                break;
            case Format::Json:
                std::printf(
                    "{\"port\":%s,\"device\":%s,\"state\":%s,\"description\":%s,\"usb_id\":%s,"
                    "\"serial\":%s,\"manufacturer\":%s}\n",
                    JsonString(port).c_str(), JsonString(device).c_str(), JsonString(state).c_str(),
                    JsonString(description).c_str(), JsonString(usb).c_str(),
                    JsonString(serial).c_str(), JsonString(maker).c_str());
                break;
        }
    }
    return Exit::Ok;
}

}  // namespace tvm::cli
