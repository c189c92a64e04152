#include "cli_session.h"

#include "port_map.h"

#include "registers.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tvm::cli {

std::optional<Format> ParseFormat(std::string_view text) {
    if (text == "text") {
        return Format::Text;
    }
    if (text == "csv") {
        return Format::Csv;
    }
    if (text == "json") {
        return Format::Json;
    }
    return std::nullopt;
}

LineSettings CommonOptions::Line() const {
    return {baud, ParseParity(parity).value_or(Parity::None), stopBits};
}

void Error(const std::string& message) {
    std::fprintf(stderr, "tvm84h: %s\n", message.c_str());
    std::fflush(stderr);
}

void Note(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

master::SessionOptions CommonOptions::Master() const {
    master::SessionOptions o;
    o.port = port;
    o.line = Line();
    o.timeoutUs = timeoutMs > 0 ? std::int64_t{timeoutMs} * 1000 : master::kTimeoutFromLine;
    o.retries = retries;
    o.frameGapUs = frameGapMs >= 0 ? static_cast<std::int64_t>(frameGapMs * 1000) : -1;
    o.echo = Echo();
    if (verbose) {
        o.log = [](const std::string& line) { Note(line); };
    }
    return o;
}

Session::Session(const CommonOptions& options)
    : master::Session(options.Master()), options_(options) {}

Exit Session::Open(bool quiet) {
    const master::OpenResult r = master::Session::Open();
    if (IsNetwork()) {
        NoteNetworkLine(options_.lineGiven, Label().toStdString());
    }
    if (r.Ok()) {
        return Exit::Ok;
    }
    if (!quiet || r.status == master::OpenStatus::Usage) {
        Error(r.message);
    }
    return r.status == master::OpenStatus::Usage ? Exit::Usage : Exit::Port;
}

int Session::SetLine(const LineSettings& line) {
    const int r = master::Session::SetLine(line);
    if (r == kSioOk) {
        options_.baud = line.baud;
        options_.parity = std::string(ParityName(line.parity));
        options_.stopBits = line.stopBits;
    }
    return r;
}

bool Session::BroadcastWriteAllowed() const {
    if (options_.station != 0 || options_.stationGiven) {
        return true;
    }
    Error(
        "writing to station 0 reaches every module on the line: give --station 0 to do that, "
        "or the module's address with --station");
    return false;
}

void NoteNetworkLine(const std::vector<std::string>& given, const std::string& url) {
    static bool said = false;
    if (given.empty() || said) {
        return;
    }
    said = true;
    std::string names;
    for (std::size_t i = 0; i < given.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
    }
    Error(names + (given.size() == 1 ? " does" : " do") + " not apply to " + url +
          ": the gateway sets the line");
}

Exit ExitFor(Status status) {
    switch (status) {
        case Status::Ok:
            return Exit::Ok;
        case Status::NoReply:
        case Status::OtherStation:
            return Exit::NoReply;
        case Status::BadCrc:
        case Status::Unexpected:
        case Status::Exception:
            return Exit::Protocol;
        case Status::PortLost:
        case Status::PortError:
            return Exit::Port;
    }
    return Exit::Failure;
}

namespace {

// The gateway a COM<n> of the port directory is bridged to (tvm84h bridge); "" for any
// other port.
std::string BridgedGateway(const std::string& port) {
    static const QRegularExpression kCom(QStringLiteral("^COM([1-9][0-9]{0,8})$"));
    const QRegularExpressionMatch m = kCom.match(QString::fromStdString(port));
    if (!m.hasMatch()) {
        return {};
    }
    return PortMap::BridgedGateway(PortMap::CurrentPortDir(), m.captured(1).toInt()).toStdString();
}

}  // namespace

Exit Session::Report(const Outcome& o, const std::string& what) {
    const std::string port = Label().toStdString();
    const std::string at = Describe(options_.Line());
    // The station asked, as the request carries it.
    const std::string station = std::to_string(o.request.station);
    switch (o.status) {
        case Status::Ok:
            break;
        case Status::NoReply:
            if (IsNetwork()) {
                Error(what + ": no reply from station " + station + " behind " + port +
                      "; check the station (--station; tvm84h scan -p " + port +
                      " finds it), the gateway's serial settings and the wiring behind it");
                break;
            }
            if (const std::string gateway = BridgedGateway(port); !gateway.empty()) {
                Error(what + ": no reply from station " + station + " on " + port +
                      ", bridged to the gateway " + gateway +
                      "; check that the bridge is connected (tvm84h bridge says when the "
                      "gateway is away), the station (--station; tvm84h scan -p " +
                      gateway +
                      " finds it), the gateway's serial settings and the wiring behind it");
                break;
            }
            Error(what + ": no reply from station " + station + " on " + port + " at " + at +
                  "; check the rate (--baud), parity and stop bits, the station (--station; "
                  "tvm84h scan finds it) and the wiring (A and B swapped?)");
            break;
        case Status::OtherStation:
            Error(what + ": no reply from station " + station + " on " + port + "; got " +
                  o.detail + " (check --station)");
            break;
        case Status::BadCrc:
            Error(what + ": garbled reply (bad CRC) on " + port + " at " + at +
                  "; check the parity and stop bits, the wiring and its termination");
            break;
        case Status::Unexpected:
            Error(what + ": unexpected reply on " + port + ": " + o.detail);
            break;
        case Status::Exception:
            Error(what + ": station " + std::to_string(o.reply.station) + " refused it (" +
                  o.detail + ")");
            break;
        case Status::PortLost:
            if (net::NetPComm* network = Network()) {
                Error(what + ": " + port + ": " + network->FailureText().toStdString());
            } else {
                Error(what + ": " + port + " went away (adapter unplugged?)");
            }
            break;
        case Status::PortError:
            Error(what + ": " + port + ": " + o.detail);
            break;
    }
    return ExitFor(o.status);
}

std::string JsonValue(const device::Value& value) {
    return value.json;
}

std::string LocalTimestamp() {
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    const QString text = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                         (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
                         QStringLiteral("%1:%2")
                             .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                             .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    return text.toStdString();
}

bool IsTerminal(std::FILE* stream) {
#ifdef Q_OS_UNIX
    return ::isatty(::fileno(stream)) != 0;
#else
    return false;
#endif
}

}  // namespace tvm::cli
