// scan -p tcp://HOST:PORT or rtu+tcp://HOST:PORT: the stations behind one gateway. The gateway
// sets the line, so only stations are walked, one probe each (scan.h), at kNetworkProbeMs per
// probe unless -t is given. Rows as scan prints them, the port being the gateway's URL and the
// line settings left empty (text: left out).
#include "commands.h"
#include "registers.h"
#include "scan.h"
#include "scan_output.h"
#include "values.h"

#include <cstdio>

namespace tvm::cli {
namespace {

constexpr const char* kDefaultStations = "1-247";

}  // namespace

Exit RunNetworkScan(const CommonOptions& common, const ScanArgs& args) {
    const QString text = QString::fromStdString(args.port);
    QString why;
    const auto endpoint = net::ParseEndpoint(text, &why);
    if (!endpoint) {
        Error("--port " + (net::IsNetworkPort(text)
                               ? why.toStdString()
                               : args.port + ": scan takes a gateway here (tcp://HOST:PORT or "
                                             "rtu+tcp://HOST:PORT); serial ports go with --ports"));
        return Exit::Usage;
    }
    if (!args.ports.empty()) {
        Error("--port and --ports exclude each other");
        return Exit::Usage;
    }
    const std::string url = endpoint->Url().toStdString();
    NoteNetworkLine(common.lineGiven, url);
    const auto stations = ParseStations(args.stations.empty() ? kDefaultStations : args.stations);
    if (!stations) {
        Error("--stations " + args.stations + ": give 0, a range such as 1-247, or a list");
        return Exit::Usage;
    }

    net::NetPComm pcomm(*endpoint);
    const bool mbap = endpoint->framing == net::Framing::Mbap;
    ScanPlan plan;
    plan.ports = {pcomm.Number()};
    plan.lines = {LineSettings{}};  // the gateway's line; its timing serves the wire times only
    plan.stations = *stations;
    plan.timeoutUs = std::int64_t{common.timeoutMs > 0 ? common.timeoutMs : kNetworkProbeMs} * 1000;
    plan.echo =
        mbap && common.Echo() == device::EchoMode::Auto ? device::EchoMode::Off : common.Echo();
    plan.lateGuard = !mbap;

    EventWaiter waiter;
    Scan scan(pcomm, waiter, plan);
    const Format format = common.OutputFormat();
    ScanProgressLine progress(common.verbose);
    if (format == Format::Csv) {
        std::printf("%s\n", kScanCsvHeader);
    }
    scan.onHit = [&](const ScanHit& hit) {
        progress.Clear();
        std::printf("%s\n", ScanHitLine(hit, format, url).c_str());
        std::fflush(stdout);
    };
    scan.onProgress = [&](const ScanProgress& p) { progress.Show(url, p); };
    bool unopened = false;
    scan.onPortFailed = [&](int port, int) {
        unopened = true;
        progress.Clear();
        Error(DiagnoseOpenFailure(static_cast<PComm&>(pcomm), port, endpoint->Url()).message);
    };
    scan.stop = [] { return StopRequested(); };
    if (common.verbose) {
        scan.onFrame = [&url](int, const std::string& line) { Note(url + " " + line); };
        pcomm.SetLog([&url](const std::string& line) { Note(url + " " + line); });
    }
    const int found = scan.Run();
    progress.Clear();
    if (StopRequested()) {
        Error("scan stopped before its end: " + std::to_string(found) + " module(s) found so far");
        return Exit::Interrupted;
    }
    if (unopened) {
        return Exit::Port;
    }
    if (found == 0) {
        Error("no module found behind " + url + " at " + std::to_string(stations->size()) +
              " station(s); check the gateway's serial settings (rate, parity, stop bits) and "
              "the wiring behind it, or widen the search (--stations, -t)");
        return Exit::NoReply;
    }
    return Exit::Ok;
}

}  // namespace tvm::cli
