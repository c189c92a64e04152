#include "tcp_endpoint.h"

#include "frame_codec.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace tvm::sim {
namespace {

// Most bytes kept while looking for the module's reply to one Modbus TCP request.
constexpr std::size_t kMaxReplyBytes = 1024;

QString Hex(std::span<const std::uint8_t> bytes) {
    return QString::fromStdString(mbap::Hex(bytes));
}

QString HostText(const QHostAddress& address) {
    const QString text = address.toString();
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QLatin1Char('[') + text + QLatin1Char(']')
               : text;
}

// Length of the RTU frame at burst[i] by its function code (0: not known yet).
std::size_t FrameLength(const ByteBuffer& burst, std::size_t i) {
    if (i + 1 >= burst.size()) {
        return 0;
    }
    const std::uint8_t function = burst[i + 1];
    if ((function & 0x80) != 0) {
        return 5;
    }
    if (function >= 1 && function <= 4) {
        return i + 2 < burst.size() ? std::size_t{5} + burst[i + 2] : 0;
    }
    return 8;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const QString& text, QString* why) {
    const auto refuse = [&] {
        *why = QStringLiteral(
                   "--tcp wants PORT (on 127.0.0.1) or HOST:PORT, as in 8502, 0.0.0.0:8502 or "
                   "[::1]:8502, with a port from 0 (any free one) to 65535, not \"%1\"")
                   .arg(text);
        return std::nullopt;
    };
    ListenAddress at;
    QString host;
    QString port = text.trimmed();
    const qsizetype colon = port.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = port.left(colon);
        port = port.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
            host = host.mid(1, host.size() - 2);
        } else if (host.contains(QLatin1Char(':'))) {
            return refuse();  // an IPv6 address goes in brackets
        }
        if (!at.address.setAddress(host)) {
            return refuse();
        }
    }
    bool ok = false;
    const uint n = port.toUInt(&ok, 10);
    if (!ok || n > 65535 || port.isEmpty() || port.startsWith(QLatin1Char('+'))) {
        return refuse();
    }
    at.port = static_cast<quint16>(n);
    return at;
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Listen(const ListenAddress& at, bool mbap,
                                                 int extraWaitMs, QString* error) {
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(at.address, at.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(HostText(at.address))
                     .arg(at.port)
                     .arg(server->errorString());
        return nullptr;
    }
    return std::unique_ptr<TcpEndpoint>(
        new TcpEndpoint(std::move(server), mbap, kTargetTimeoutMs + std::max(extraWaitMs, 0)));
}

TcpEndpoint::TcpEndpoint(std::unique_ptr<QTcpServer> server, bool mbap, int targetTimeoutMs)
    : server_(std::move(server)), mbap_(mbap) {
    targetTimer_.setSingleShot(true);
    targetTimer_.setInterval(targetTimeoutMs);
    connect(&targetTimer_, &QTimer::timeout, this, &TcpEndpoint::OnTargetTimeout);
    connect(server_.get(), &QTcpServer::newConnection, this, &TcpEndpoint::TakeNextClient);
}

TcpEndpoint::~TcpEndpoint() {
    if (client_) {
        client_->disconnect(this);
        client_->abort();
    }
}

QString TcpEndpoint::Url() const {
    return QStringLiteral("%1://%2:%3")
        .arg(mbap_ ? QStringLiteral("tcp") : QStringLiteral("rtu+tcp"),
             HostText(server_->serverAddress()))
        .arg(server_->serverPort());
}

void TcpEndpoint::TakeNextClient() {
    while (!client_ && server_->hasPendingConnections()) {
        QTcpSocket* next = server_->nextPendingConnection();
        next->setParent(this);
        if (next->state() != QAbstractSocket::ConnectedState) {
            next->deleteLater();  // gave up while queued
            continue;
        }
        client_ = next;
        client_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        client_->setReadBufferSize(kReadChunkBytes);
        connect(client_, &QTcpSocket::readyRead, this, &TcpEndpoint::OnClientBytes);
        connect(client_, &QTcpSocket::disconnected, this, &TcpEndpoint::OnClientGone);
        emit Trace(QStringLiteral("client %1:%2 connected")
                       .arg(HostText(client_->peerAddress()))
                       .arg(client_->peerPort()));
        OnClientBytes();  // what came before the connection was taken up
    }
    // While a client is served, further ones wait in the listening socket's queue.
    if (client_) {
        server_->pauseAccepting();
    } else {
        server_->resumeAccepting();
    }
}

void TcpEndpoint::OnClientGone() {
    if (!client_) {
        return;
    }
    emit Trace(QStringLiteral("client %1:%2 left")
                   .arg(HostText(client_->peerAddress()))
                   .arg(client_->peerPort()));
    client_->disconnect(this);
    client_->deleteLater();
    client_.clear();
    decoder_.Clear();
    queue_.clear();
    pending_.reset();
    reply_.clear();
    targetTimer_.stop();
    TakeNextClient();
}

void TcpEndpoint::OnClientBytes() {
    if (!client_ || (mbap_ && queue_.size() >= kMaxQueuedRequests)) {
        return;  // full: read again once requests are answered (Respond)
    }
    const QByteArray bytes = client_->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                         static_cast<std::size_t>(bytes.size()));
    if (!mbap_) {
        emit BytesReceived(ByteBuffer(data.begin(), data.end()));
        return;
    }
    std::vector<mbap::Adu> adus;
    decoder_.Feed(data, adus);
    if (const std::size_t dropped = decoder_.TakeDropped(); dropped > 0) {
        emit Trace(QStringLiteral("mbap: %1 bytes that start no request dropped").arg(dropped));
    }
    for (mbap::Adu& adu : adus) {
        queue_.push_back(std::move(adu));
    }
    StartNextRequest();
}

void TcpEndpoint::StartNextRequest() {
    if (pending_ || queue_.empty()) {
        return;
    }
    pending_ = std::move(queue_.front());
    queue_.pop_front();
    reply_.clear();
    const ByteBuffer frame = mbap::ToRtu(pending_->unit, pending_->pdu);
    emit Trace(QStringLiteral("mbap rx transaction %1 unit %2: %3")
                   .arg(pending_->transaction)
                   .arg(pending_->unit)
                   .arg(Hex(frame)));
    targetTimer_.start();
    emit FrameReceived(frame);
}

void TcpEndpoint::Write(const ByteBuffer& bytes) {
    if (!client_) {
        return;  // nobody listens: the bytes are lost, as on an open line
    }
    if (!mbap_) {
        client_->write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<qsizetype>(bytes.size()));
        client_->flush();
        return;
    }
    if (!pending_) {
        return;  // no request to answer: an unsolicited frame has no place in Modbus TCP
    }
    reply_.insert(reply_.end(), bytes.begin(), bytes.end());
    for (std::size_t i = 0; i < reply_.size(); ++i) {
        if (pending_->unit != 0 && reply_[i] != pending_->unit) {
            continue;
        }
        const std::size_t length = FrameLength(reply_, i);
        if (length == 0 || i + length > reply_.size()) {
            continue;
        }
        if (const auto frame = mbap::FromRtu(std::span(reply_).subspan(i, length))) {
            Respond(frame->pdu);
            return;
        }
    }
    if (reply_.size() > kMaxReplyBytes) {
        reply_.clear();
    }
}

void TcpEndpoint::Respond(const mbap::Bytes& pdu) {
    targetTimer_.stop();
    mbap::Adu response;
    response.transaction = pending_->transaction;
    response.unit = pending_->unit;
    response.pdu = pdu;
    const mbap::Bytes out = mbap::Encode(response);
    emit Trace(QStringLiteral("mbap tx %1").arg(Hex(out)));
    client_->write(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()));
    client_->flush();
    pending_.reset();
    reply_.clear();
    StartNextRequest();
    if (client_ && client_->bytesAvailable() > 0 && queue_.size() < kMaxQueuedRequests) {
        QMetaObject::invokeMethod(this, &TcpEndpoint::OnClientBytes, Qt::QueuedConnection);
    }
}

void TcpEndpoint::OnTargetTimeout() {
    if (!pending_ || !client_) {
        return;
    }
    const std::uint8_t function = pending_->pdu.empty() ? 0 : pending_->pdu[0];
    Respond({static_cast<std::uint8_t>(function | 0x80), mbap::kExGatewayTarget});
}

}  // namespace tvm::sim
