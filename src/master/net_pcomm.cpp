#include "net_pcomm.h"

#include "global.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tvm::net {
namespace {

constexpr const char* kTcpScheme = "tcp";
constexpr const char* kRtuScheme = "rtu+tcp";

QString HostText(const QString& host) {
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

NetFailure FailureOf(QAbstractSocket::SocketError error, const QString& words) {
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return NetFailure::kRefused;
        case QAbstractSocket::HostNotFoundError:
            return NetFailure::kNotFound;
        case QAbstractSocket::SocketTimeoutError:
            return NetFailure::kTimedOut;
        case QAbstractSocket::NetworkError:
            // Qt's words for EHOSTUNREACH and ENETUNREACH.
            return words.contains(QLatin1String("unreachable"), Qt::CaseInsensitive)
                       ? NetFailure::kUnreachable
                       : NetFailure::kOther;
        case QAbstractSocket::RemoteHostClosedError:
            return NetFailure::kLost;
        default:
            return NetFailure::kOther;
    }
}

}  // namespace

QString Endpoint::Url() const {
    return QStringLiteral("%1://%2:%3")
        .arg(QLatin1String(framing == Framing::Rtu ? kRtuScheme : kTcpScheme), HostText(host))
        .arg(port);
}

bool IsNetworkPort(const QString& text) {
    const QString t = text.trimmed();
    return t.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive) ||
           t.startsWith(QLatin1String("rtu+tcp://"), Qt::CaseInsensitive);
}

std::optional<Endpoint> ParseEndpoint(const QString& text, QString* why) {
    const auto refuse = [&text, why]() -> std::optional<Endpoint> {
        if (why != nullptr) {
            *why = QStringLiteral(
                       "%1: give tcp://HOST:PORT (Modbus TCP) or rtu+tcp://HOST:PORT (RTU "
                       "frames over TCP), as in tcp://192.168.1.20:502")
                       .arg(text);
        }
        return std::nullopt;
    };
    if (!IsNetworkPort(text)) {
        return refuse();
    }
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || url.port() < 1 || url.port() > 65535 ||
        !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
        url.hasQuery() || url.hasFragment()) {
        return refuse();
    }
    Endpoint e;
    e.framing = scheme == QLatin1String(kRtuScheme) ? Framing::Rtu : Framing::Mbap;
    e.host = url.host();
    e.port = static_cast<quint16>(url.port());
    return e;
}

NetPComm::NetPComm(Endpoint endpoint, int port) : endpoint_(std::move(endpoint)), number_(port) {}

NetPComm::~NetPComm() {
    Release();
}

QString NetPComm::FailureText() const {
    const QString host = HostText(endpoint_.host);
    switch (failure_) {
        case NetFailure::kNone:
            break;
        case NetFailure::kRefused:
            return QStringLiteral(
                       "connection refused: nothing listens on port %1 of %2 (check the "
                       "gateway's address and port)")
                .arg(endpoint_.port)
                .arg(host);
        case NetFailure::kNotFound:
            return QStringLiteral(
                       "host %1 not found (check the name, or give the gateway's IP address)")
                .arg(host);
        case NetFailure::kUnreachable:
            return QStringLiteral(
                "host unreachable (check the address and this computer's network)");
        case NetFailure::kTimedOut:
            return QStringLiteral(
                       "no answer from %1 port %2 within %3 s (is the gateway on, at this "
                       "address, and not blocked by a firewall?)")
                .arg(host)
                .arg(endpoint_.port)
                .arg(QString::number(connectTimeoutMs_ / 1000.0));
        case NetFailure::kLost:
            return QStringLiteral(
                "the connection was closed (the gateway ended it, or the network went down)");
        case NetFailure::kOther:
            return QStringLiteral("cannot connect: ") + detail_;
    }
    return QStringLiteral("cannot connect");
}

void NetPComm::Fail(NetFailure why, const QString& detail) {
    failure_ = why;
    detail_ = detail;
}

void NetPComm::Emit(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

void NetPComm::Release() {
    if (socket_) {
        socket_->disconnect(&context_);
        socket_->abort();
        socket_.reset();
    }
    lost_ = false;
    inbox_.clear();
    translator_.Reset();
}

int NetPComm::sio_open(int port) {
    if (port != number_) {
        Fail(NetFailure::kOther, QStringLiteral("no port %1 here").arg(port));
        return kSioOpenFailed;
    }
    if (socket_) {
        return kSioOpenFailed;  // open already
    }
    Release();
    droppedBytes_ = 0;
    socket_ = std::make_unique<QTcpSocket>();
    socket_->connectToHost(endpoint_.host, endpoint_.port);
    if (!socket_->waitForConnected(connectTimeoutMs_)) {
        const QAbstractSocket::SocketError error = socket_->error();
        const QString words = socket_->errorString();
        Release();
        Fail(FailureOf(error, words), words);
        return kSioOpenFailed;
    }
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, &context_, [this] { Pull(); });
    QObject::connect(socket_.get(), &QTcpSocket::disconnected, &context_,
                     [this] { OnDisconnected(); });
    QObject::connect(socket_.get(), &QTcpSocket::errorOccurred, &context_,
                     [this](QAbstractSocket::SocketError error) {
                         if (socket_ && socket_->state() != QAbstractSocket::ConnectedState) {
                             Fail(FailureOf(error, socket_->errorString()), socket_->errorString());
                             OnDisconnected();
                         }
                     });
    Fail(NetFailure::kNone, {});
    return kSioOk;
}

void NetPComm::Pull() {
    if (!socket_) {
        return;
    }
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    if (endpoint_.framing == Framing::Rtu) {
        Hold(bytes.constData(), bytes.size());
        return;
    }
    mbap::Bytes rtu;
    std::vector<std::string> log;  // the drops' text, built only when it is shown
    translator_.Received(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                   static_cast<std::size_t>(bytes.size())),
                         rtu, log_ ? &log : nullptr);
    Hold(reinterpret_cast<const char*>(rtu.data()), static_cast<qsizetype>(rtu.size()));
    for (const std::string& line : log) {
        Emit(line);
    }
}

void NetPComm::Hold(const char* bytes, qsizetype n) {
    if (n <= 0) {
        return;
    }
    const qsizetype over = inbox_.size() + n - kMaxInboxBytes;
    if (over > 0) {
        if (droppedBytes_ == 0) {
            Emit(
                "receive buffer full: the peer sends faster than it is read; the oldest "
                "bytes are dropped (said once per connection)");
        }
        droppedBytes_ += static_cast<std::uint64_t>(over);
        const qsizetype fromInbox = std::min(over, inbox_.size());
        inbox_.remove(0, fromInbox);
        bytes += over - fromInbox;  // what is left of the newest kMaxInboxBytes
        n -= over - fromInbox;
    }
    inbox_.append(bytes, n);
}

void NetPComm::OnDisconnected() {
    if (!socket_ || lost_) {
        return;
    }
    Pull();
    if (failure_ == NetFailure::kNone || failure_ == NetFailure::kRefused) {
        Fail(NetFailure::kLost, {});
    }
    QByteArray keep = inbox_;
    socket_->disconnect(&context_);
    // Deleting the socket inside its own signal is not allowed: let the event loop do it.
    socket_.release()->deleteLater();
    translator_.Reset();
    inbox_ = keep;
    lost_ = true;
}

int NetPComm::sio_close(int port) {
    if (port == number_) {
        Release();
    }
    return kSioOk;
}

int NetPComm::Check(int port) const {
    return port == number_ && socket_ ? kSioOk : kSioNotOpen;
}

int NetPComm::sio_ioctl(int port, int baudCode, int mode) {
    return sio_ioctl_bps(port, Global::CodeToBaud(baudCode), mode);
}

int NetPComm::sio_ioctl_bps(int port, std::int32_t bps, int /*mode*/) {
    if (bps <= 0) {
        return kSioBadParam;
    }
    if (const int r = Check(port); r != kSioOk) {
        return r;
    }
    rate_ = bps;
    return kSioOk;
}

int NetPComm::sio_flowctrl(int port, int /*mask*/) {
    return Check(port);
}

int NetPComm::sio_DTR(int port, int /*state*/) {
    return Check(port);
}

int NetPComm::sio_RTS(int port, int /*state*/) {
    return Check(port);
}

long NetPComm::sio_getbaud(int port) {
    return Check(port) == kSioOk ? rate_ : 0;
}

int NetPComm::sio_read(int port, char* buf, int len) {
    if (port != number_) {
        return kSioNotOpen;
    }
    Pull();
    if (!inbox_.isEmpty() && len > 0) {
        const int n = static_cast<int>(std::min<qsizetype>(len, inbox_.size()));
        std::memcpy(buf, inbox_.constData(), static_cast<std::size_t>(n));
        inbox_.remove(0, n);
        return n;
    }
    if (lost_) {
        lost_ = false;
        return kSioDeviceLost;
    }
    return socket_ ? 0 : kSioNotOpen;
}

int NetPComm::sio_write(int port, const char* buf, int len) {
    if (port != number_) {
        return kSioNotOpen;
    }
    if (lost_ || (socket_ && socket_->state() != QAbstractSocket::ConnectedState)) {
        return kSioDeviceLost;
    }
    if (!socket_) {
        return kSioNotOpen;
    }
    if (len <= 0) {
        return 0;
    }
    QByteArray out(buf, len);
    if (endpoint_.framing == Framing::Mbap) {
        const auto adu = translator_.Request(
            std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(len)));
        if (!adu) {
            Emit("not sent: not one RTU frame with a good CRC: " +
                 mbap::Hex(std::span(reinterpret_cast<const std::uint8_t*>(buf),
                                     static_cast<std::size_t>(len))));
            return kSioFailed;
        }
        out = QByteArray(reinterpret_cast<const char*>(adu->data()),
                         static_cast<qsizetype>(adu->size()));
    }
    if (socket_->write(out) != out.size()) {
        return kSioFailed;
    }
    socket_->flush();
    return len;
}

int NetPComm::sio_GetWriteTimeouts(int port, std::int32_t& ms) {
    if (const int r = Check(port); r != kSioOk) {
        return r;
    }
    ms = writeTimeoutMs_;
    return kSioOk;
}

int NetPComm::sio_SetWriteTimeouts(int port, std::int32_t ms) {
    if (const int r = Check(port); r != kSioOk) {
        return r;
    }
    writeTimeoutMs_ = ms;
    return kSioOk;
}

QString NetPComm::DescribePort(int port) {
    if (port != number_) {
        return {};
    }
    return (endpoint_.framing == Framing::Rtu ? QStringLiteral("RTU over TCP to %1:%2")
                                              : QStringLiteral("Modbus TCP gateway %1:%2"))
        .arg(HostText(endpoint_.host))
        .arg(endpoint_.port);
}

OpenFailureReason NetPComm::LastOpenFailure(int port) {
    if (port != number_ || failure_ == NetFailure::kNone) {
        return {};
    }
    OpenFailureReason why(OpenFailure::kFailed, endpoint_.Url());
    why.detail = FailureText();
    return why;
}

}  // namespace tvm::net
