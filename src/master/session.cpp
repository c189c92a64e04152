#include "session.h"

#include "registers.h"

namespace tvm::master {

Session::Session(SessionOptions options) : options_(std::move(options)) {}

Session::~Session() {
    Close();
}

QString Session::Label() const {
    return access_ ? access_->Label() : QString::fromStdString(options_.port);
}

void Session::Log(const std::string& line) const {
    if (options_.log) {
        options_.log(line);
    }
}

OpenResult Session::Open() {
    lastProblem_.clear();
    const auto fail = [this](OpenStatus status, std::string message) {
        lastProblem_ = message;
        return OpenResult{status, std::move(message)};
    };
    if (!RateSupported(options_.line.baud)) {
        return fail(OpenStatus::Usage, "--baud " + std::to_string(options_.line.baud) +
                                           ": no port runs at that rate (" +
                                           std::to_string(kMinRate) + " to " +
                                           std::to_string(kMaxRate) + " bit/s)");
    }
    QString text = QString::fromStdString(options_.port);
    if (text.isEmpty()) {
        // The only port there is, if there is exactly one.
        PortMap map;
        const auto ports = map.Ports();
        if (ports.size() != 1) {
            return ports.empty()
                       ? fail(OpenStatus::Port,
                              "no serial port found; plug the adapter in, or name one with --port")
                       : fail(OpenStatus::Usage,
                              "more than one serial port: name one with --port (tvm84h ports "
                              "lists them)");
        }
        text = QStringLiteral("COM%1").arg(ports.begin()->first);
    }
    if (QString why; net::IsNetworkPort(text) && !net::ParseEndpoint(text, &why)) {
        return fail(OpenStatus::Usage, "--port " + why.toStdString());
    }
    const auto choice = ParsePort(text);
    if (!choice) {
        return fail(OpenStatus::Usage,
                    "--port " + text.toStdString() + ": give COMn or a device path");
    }
    access_ = std::make_unique<PortAccess>(*choice);
    const int r = OpenLink();
    if (r == kSioBadParam) {
        return fail(OpenStatus::Usage, access_->Label().toStdString() + ": " +
                                           Describe(options_.line) + " cannot be set on this port");
    }
    if (r != kSioOk) {
        PComm& pcomm = access_->Pcomm();
        const int n = access_->Number();
        // A rate the device refuses is the caller's to change: no waiting for it.
        const bool rate = pcomm.LastOpenFailure(n).kind == OpenFailure::kRateRefused;
        return fail(rate ? OpenStatus::Usage : OpenStatus::Port,
                    DiagnoseOpenFailure(pcomm, n, access_->Label()).message);
    }
    std::string timeout = "timeout " + std::to_string(ReplyTimeoutUs() / 1000) + " ms";
    if (options_.timeoutUs < 0) {
        timeout += " (from the line; longer if the modules answer slower)";
    }
    if (access_->Network()) {
        Log(access_->Label().toStdString() + " connected (" +
            access_->Pcomm().DescribePort(access_->Number()).toStdString() + "): " + timeout +
            ", retries " + std::to_string(options_.retries));
    } else {
        const LineTiming t = link_->Timing();
        Log(access_->Label().toStdString() + " open at " + Describe(options_.line) +
            ": character " + std::to_string(t.charUs) + " us, t3.5 " + std::to_string(t.t35Us) +
            " us, gap before a request " + std::to_string(link_->FrameGapUs()) + " us, " + timeout +
            ", retries " + std::to_string(options_.retries));
    }
    return {};
}

int Session::OpenLink() {
    const int r = OpenLine(access_->Pcomm(), access_->Number(), options_.line);
    if (r != kSioOk) {
        return r;
    }
    open_ = true;
    if (link_) {
        link_->Echo().Forget();  // the adapter may have been swapped meanwhile
        link_->SetLine(options_.line);
    } else {
        link_ = std::make_unique<Link>(access_->Pcomm(), access_->Number(), options_.line);
        link_->Echo().SetMode(options_.echo);
        if (options_.frameGapUs >= 0) {
            link_->SetFrameGapUs(options_.frameGapUs);
        }
        if (options_.log) {
            link_->SetLog(options_.log);
        }
        if (net::NetPComm* network = access_->Network()) {
            ConfigureNetworkLink(*network, *link_, options_.echo, options_.log);
        }
    }
    // What the line carried before we came is dropped, and the first request waits for it to
    // be quiet: a reply still owed to an earlier program must not answer ours.
    DropWaiting(*link_, waiter_.NowUs());
    link_->MarkActivity(waiter_.NowUs());
    return kSioOk;
}

bool Session::Reopen() {
    if (open_) {
        return true;
    }
    if (!access_) {
        return false;
    }
    const int r = OpenLink();
    if (r != kSioOk) {
        lastProblem_ =
            DiagnoseOpenFailure(access_->Pcomm(), access_->Number(), access_->Label()).message;
        return false;
    }
    lastProblem_.clear();
    return true;
}

int Session::SetLine(const LineSettings& line) {
    if (open_ && link_) {
        PComm& pcomm = access_->Pcomm();
        const int n = access_->Number();
        if (const int r = ApplyLine(pcomm, n, line); r != kSioOk) {
            const bool refused =
                r == kSioBadParam ||
                (r == kSioFailed && pcomm.LastOpenFailure(n).kind == OpenFailure::kRateRefused);
            if (!refused || ApplyLine(pcomm, n, options_.line) != kSioOk) {
                Close();  // the port failed, or went away: Reopen brings it back
            }
            return r;
        }
    }
    if (link_) {
        link_->SetLine(line);
    }
    options_.line = line;
    return kSioOk;
}

void Session::DropLateGuard() {
    if (link_) {
        link_->Guard().Clear();
    }
}

std::optional<bool> Session::Echoes() {
    if (!link_) {
        return device::LineEcho(options_.echo).Echoes();
    }
    return link_->Echo().Echoes();
}

void Session::Close() {
    if (access_ && open_) {
        if (link_) {
            WaitOutGuard(*link_, waiter_, [this] { return Stopping(); });
        }
        access_->Pcomm().sio_close(access_->Number());
    }
    open_ = false;
}

ExchangeOptions Session::DefaultExchange() const {
    return {options_.timeoutUs, options_.retries};
}

std::int64_t Session::ReplyTimeoutUs() const {
    if (link_) {
        return link_->TimeoutUs(options_.timeoutUs);
    }
    return options_.timeoutUs >= 0 ? options_.timeoutUs : kLineAllowanceUs;
}

Outcome Session::Do(const device::Request& request, const ExchangeOptions& exchange) {
    if (!open_ || !link_) {
        Outcome lost;
        lost.request = request;
        lost.status = Status::PortLost;
        lost.detail = "the port is not open";
        return lost;
    }
    Outcome o = Transact(*link_, waiter_, request, exchange, options_.stop);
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

void Session::Pause(std::int64_t untilUs) {
    while (!Stopping() && waiter_.NowUs() < untilUs) {
        waiter_.WaitForInput(untilUs);
    }
}

void ConfigureNetworkLink(net::NetPComm& pcomm, Link& link, device::EchoMode echo,
                          const std::function<void(const std::string&)>& log) {
    if (pcomm.Target().framing == net::Framing::Mbap) {
        if (echo == device::EchoMode::Auto) {
            link.Echo().SetMode(device::EchoMode::Off);
        }
        // Modbus TCP has no quiet time between frames: each carries its length and its
        // transaction, so a request goes out at once (a gap given explicitly still holds).
        if (!link.FrameGapSet()) {
            link.SetFrameGapUs(0);
        }
    }
    link.SetAllowanceUs(kGatewayAllowanceUs);
    if (log) {
        pcomm.SetLog(log);
    }
}

}  // namespace tvm::master
