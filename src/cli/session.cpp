#include "session.h"

#include "network_session.h"
#include "registers.h"

#include <QDateTime>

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

Session::Session(const CommonOptions& options) : options_(options) {}

Session::~Session() {
    Close();
}

QString Session::Label() const {
    return access_ ? access_->Label() : QString::fromStdString(options_.port);
}

Exit Session::Open(bool quiet) {
    lastProblem_.clear();
    const auto fail = [this, quiet](Exit code, const std::string& message) {
        lastProblem_ = message;
        if (!quiet || code == Exit::Usage) {
            Error(message);
        }
        return code;
    };
    if (!RateSupported(options_.baud)) {
        return fail(Exit::Usage, "--baud " + std::to_string(options_.baud) +
                                     ": no port runs at that rate (" + std::to_string(kMinRate) +
                                     " to " + std::to_string(kMaxRate) + " bit/s)");
    }
    QString text = QString::fromStdString(options_.port);
    if (text.isEmpty()) {
        // The only port there is, if there is exactly one.
        PortMap map;
        const auto ports = map.Ports();
        if (ports.size() != 1) {
            return ports.empty()
                       ? fail(Exit::Port,
                              "no serial port found; plug the adapter in, or name one with --port")
                       : fail(Exit::Usage,
                              "more than one serial port: name one with --port (tvm84h ports lists "
                              "them)");
        }
        text = QStringLiteral("COM%1").arg(ports.begin()->first);
    }
    if (QString why; net::IsNetworkPort(text) && !net::ParseEndpoint(text, &why)) {
        return fail(Exit::Usage, "--port " + why.toStdString());
    }
    const auto choice = ParsePort(text);
    if (!choice) {
        return fail(Exit::Usage, "--port " + text.toStdString() + ": give COMn or a device path");
    }
    access_ = std::make_unique<PortAccess>(*choice);
    if (choice->network) {
        NoteNetworkLine(options_.lineGiven, choice->network->Url().toStdString());
    }
    const int r = OpenLink();
    if (r == kSioBadParam) {
        return fail(Exit::Usage, access_->Label().toStdString() + ": " + Describe(options_.Line()) +
                                     " cannot be set on this port");
    }
    if (r != kSioOk) {
        PComm& pcomm = access_->Pcomm();
        const int n = access_->Number();
        // A rate the device refuses is the command line's to change: no waiting for it.
        if (pcomm.LastOpenFailure(n).kind == OpenFailure::kRateRefused) {
            return fail(Exit::Usage, DiagnoseOpenFailure(pcomm, n, access_->Label()).message);
        }
        const std::string why = DiagnoseOpenFailure(pcomm, n, access_->Label()).message;
        if (quiet) {
            lastProblem_ = why;
            return Exit::Port;
        }
        return fail(Exit::Port, why);
    }
    if (options_.verbose && access_->Network()) {
        Note(access_->Label().toStdString() + " connected (" +
             access_->Pcomm().DescribePort(access_->Number()).toStdString() + "): timeout " +
             std::to_string(options_.timeoutMs) + " ms, retries " +
             std::to_string(options_.retries));
    } else if (options_.verbose) {
        const LineTiming t = link_->Timing();
        Note(access_->Label().toStdString() + " open at " + Describe(options_.Line()) +
             ": character " + std::to_string(t.charUs) + " us, t3.5 " + std::to_string(t.t35Us) +
             " us, gap before a request " + std::to_string(link_->FrameGapUs()) + " us, timeout " +
             std::to_string(options_.timeoutMs) + " ms, retries " +
             std::to_string(options_.retries));
    }
    return Exit::Ok;
}

int Session::OpenLink() {
    const LineSettings line = options_.Line();
    const int r = OpenLine(access_->Pcomm(), access_->Number(), line);
    if (r != kSioOk) {
        return r;
    }
    open_ = true;
    if (link_) {
        link_->Echo().Forget();  // the adapter may have been swapped meanwhile
        link_->SetLine(line);
    } else {
        link_ = std::make_unique<Link>(access_->Pcomm(), access_->Number(), line);
        link_->Echo().SetMode(options_.Echo());
        if (options_.frameGapMs >= 0) {
            link_->SetFrameGapUs(static_cast<std::int64_t>(options_.frameGapMs * 1000));
        }
        if (options_.verbose) {
            link_->SetLog([](const std::string& l) { Note(l); });
        }
        if (net::NetPComm* network = access_->Network()) {
            ConfigureNetworkLink(*network, *link_, options_);
        }
    }
    return kSioOk;
}

bool Session::Reopen() {
    if (open_) {
        return true;
    }
    return access_ && OpenLink() == kSioOk;
}

int Session::SetLine(const LineSettings& line) {
    if (open_ && link_) {
        PComm& pcomm = access_->Pcomm();
        const int n = access_->Number();
        if (const int r = ApplyLine(pcomm, n, line); r != kSioOk) {
            const bool refused =
                r == kSioBadParam ||
                (r == kSioFailed && pcomm.LastOpenFailure(n).kind == OpenFailure::kRateRefused);
            if (!refused || ApplyLine(pcomm, n, options_.Line()) != kSioOk) {
                Close();  // the port failed, or went away: Reopen brings it back
            }
            return r;
        }
    }
    if (link_) {
        link_->SetLine(line);
    }
    options_.baud = line.baud;
    options_.parity = std::string(ParityName(line.parity));
    options_.stopBits = line.stopBits;
    return kSioOk;
}

void Session::DropLateGuard() {
    if (link_) {
        link_->Guard().Clear();
    }
}

void Session::Close() {
    if (access_ && open_) {
        access_->Pcomm().sio_close(access_->Number());
    }
    open_ = false;
}

ExchangeOptions Session::DefaultExchange() const {
    return {std::int64_t{options_.timeoutMs} * 1000, options_.retries};
}

Outcome Session::Do(const device::Request& request, const ExchangeOptions& exchange) {
    if (!open_ || !link_) {
        Outcome lost;
        lost.status = Status::PortLost;
        lost.detail = "the port is not open";
        return lost;
    }
    Outcome o = Transact(*link_, waiter_, request, exchange, giveUp_);
    Notice(o);
    return o;
}

void Session::Notice(const Outcome& outcome) {
    if (outcome.status == Status::PortLost && open_) {
        access_->Pcomm().sio_close(access_->Number());
        open_ = false;
    }
}

Outcome Session::Read(std::uint8_t station, std::uint16_t reg) {
    return Do(device::ReadRequest(station, reg), DefaultExchange());
}

Outcome Session::Write(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return Do(device::WriteRequest(station, reg, value), DefaultExchange());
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

void Session::Pause(std::int64_t untilUs) {
    while (!StopRequested() && waiter_.NowUs() < untilUs) {
        waiter_.WaitForInput(untilUs);
    }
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

Exit Session::Report(const Outcome& o, const std::string& what) {
    const std::string port = Label().toStdString();
    const std::string at = Describe(options_.Line());
    const std::string station = std::to_string(options_.station);
    switch (o.status) {
        case Status::Ok:
            break;
        case Status::NoReply:
            if (access_ && access_->Network()) {
                Error(what + ": no reply from station " + station + " behind " + port +
                      "; check the station (--station; tvm84h scan -p " + port +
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
            if (access_ && access_->Network()) {
                Error(what + ": " + port + ": " + access_->Network()->FailureText().toStdString());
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

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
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
