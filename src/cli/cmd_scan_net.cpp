// scan -p tcp://HOST:PORT or rtu+tcp://HOST:PORT: the stations behind one gateway. The gateway
// sets the line, so only stations are walked, one probe each (scan.h), at kNetworkProbeMs per
// probe unless -t is given. Rows as scan prints them, the port being the gateway's URL and the
// line settings left empty (text: left out).
#include "commands.h"
#include "network_session.h"
#include "registers.h"
#include "scan.h"
#include "values.h"

#include <QStringList>

#include <cstdio>
#include <set>

namespace tvm::cli {
namespace {

constexpr const char* kDefaultStations = "1-247";

// Stations of a list the parser has checked ("1-247", "1,5,17-20"); nullopt otherwise.
std::optional<std::vector<std::uint8_t>> Stations(const QString& text) {
    std::set<int> out;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList range = part.trimmed().split(QLatin1Char('-'));
        bool okA = false;
        bool okB = true;
        const int a = range[0].toInt(&okA);
        const int b = range.size() == 2 ? range[1].toInt(&okB) : a;
        if (range.size() > 2 || !okA || !okB || a < 0 || b > device::kMaxAddress || a > b) {
            return std::nullopt;
        }
        for (int s = a; s <= b; ++s) {
            out.insert(s);
        }
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::string HitLine(const std::string& url, const ScanHit& hit, Format format) {
    const auto& spec = *device::FindRegister(device::kRegTemperature);
    const std::optional<device::Value> temp =
        hit.temperature ? std::optional(device::Decode(spec, *hit.temperature)) : std::nullopt;
    switch (format) {
        case Format::Text: {
            std::string text = url + "  station " + std::to_string(hit.station);
            if (temp) {
                text += "  temperature " + temp->WithUnit();
            } else if (hit.exception) {
                text += "  (" + device::DescribeException(*hit.exception) + ")";
            }
            return text;
        }
        case Format::Csv:
            return CsvField(url) + ",,,," + std::to_string(hit.station) + "," +
                   (temp ? temp->text : std::string());
        case Format::Json:
            return "{\"port\":" + JsonString(url) +
                   ",\"baud\":null,\"parity\":null,\"stop_bits\":null,\"station\":" +
                   std::to_string(hit.station) +
                   ",\"temperature\":" + (temp ? JsonValue(*temp) : std::string("null")) + "}";
    }
    return {};
}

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
    const auto stations =
        Stations(QString::fromLatin1(args.stations.empty() ? kDefaultStations : args.stations));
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
    const bool progress = IsTerminal(stderr) && !common.verbose;
    bool progressShown = false;
    const auto clearProgress = [&] {
        if (progressShown) {
            std::fprintf(stderr, "\r\033[K");
            progressShown = false;
        }
    };
    if (format == Format::Csv) {
        std::printf("port,baud,parity,stop_bits,station,temperature\n");
    }
    scan.onHit = [&](const ScanHit& hit) {
        clearProgress();
        std::printf("%s\n", HitLine(url, hit, format).c_str());
        std::fflush(stdout);
    };
    scan.onProgress = [&](const ScanProgress& p) {
        if (progress) {
            std::fprintf(stderr, "\rscanning %s: %d/%d probes, %d found", url.c_str(), p.done,
                         p.total, p.found);
            std::fflush(stderr);
            progressShown = true;
        }
    };
    bool unopened = false;
    scan.onPortFailed = [&](int port, int) {
        unopened = true;
        clearProgress();
        Error(DiagnoseOpenFailure(static_cast<PComm&>(pcomm), port, endpoint->Url()).message);
    };
    scan.stop = [] { return StopRequested(); };
    if (common.verbose) {
        scan.onFrame = [&url](int, const std::string& line) { Note(url + " " + line); };
        pcomm.SetLog([&url](const std::string& line) { Note(url + " " + line); });
    }
    const int found = scan.Run();
    clearProgress();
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
