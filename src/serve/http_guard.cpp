#include "http_guard.h"

#include "log.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpSocket>
#include <QTimer>

#include <limits>

namespace tvm::serve {
namespace {

const char* const kHttp10 = "tvm_http10";    // socket property: its first request was HTTP/1.0
const char* const kDoomed = "tvm_doomed";    // socket property: to be aborted
const char* const kCounted = "tvm_counted";  // socket property: among OpenConnections()

// The comma-separated tokens of a request's Connection headers, lower case.
QList<QByteArray> ConnectionTokens(const QHttpServerRequest& request) {
    QList<QByteArray> tokens;
    for (const auto& [name, value] : request.headers()) {
        if (name.compare("connection", Qt::CaseInsensitive) == 0) {
            for (const QByteArray& t : value.split(',')) {
                tokens.push_back(t.trimmed().toLower());
            }
        }
    }
    return tokens;
}

}  // namespace

HttpGuard::HttpGuard(HttpLimits limits, QObject* parent) : QTcpServer(parent), limits_(limits) {}

quint16 HttpGuard::Listen(QHttpServer& server, const QHostAddress& address, quint16 port,
                          HttpLimits limits) {
    auto* guard = new HttpGuard(limits, &server);
    if (!guard->listen(address, port)) {
        delete guard;
        return 0;
    }
    server.bind(guard);
    guard->Install(server);
    return guard->serverPort();
}

void HttpGuard::Install(QHttpServer& server) {
    server.afterRequest([this](QHttpServerResponse&& response, const QHttpServerRequest& request) {
        const QHttpServerRequest::Method method = request.method();
        if (method != QHttpServerRequest::Method::Get &&
            method != QHttpServerRequest::Method::Head) {
            response = QHttpServerResponse(QByteArrayLiteral("text/plain; charset=utf-8"),
                                           QByteArrayLiteral("only GET and HEAD are served\n"),
                                           QHttpServerResponder::StatusCode::MethodNotAllowed);
            response.setHeader(QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, HEAD"));
        }
        const QList<QByteArray> tokens = ConnectionTokens(request);
        const bool http10 = reading_ && reading_->property(kHttp10).toBool();
        const bool close = tokens.contains("close") || (http10 && !tokens.contains("keep-alive"));
        if (close && reading_) {
            response.setHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
            // After the answer is written (this call returns into the server's handling of
            // the request); disconnectFromHost sends what is queued, then closes.
            QPointer<QTcpSocket> socket = reading_;
            QMetaObject::invokeMethod(
                socket,
                [socket] {
                    if (socket) {
                        socket->disconnectFromHost();
                    }
                },
                Qt::QueuedConnection);
        }
        return std::move(response);
    });
}

void HttpGuard::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (open_ >= limits_.maxConnections) {
        // The connection that has been idle longest makes room (its idle timer has the least
        // time left): a client that holds connections open cannot lock the others out.
        QTcpSocket* longest = nullptr;
        int least = std::numeric_limits<int>::max();
        for (QTcpSocket* other : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
            const auto* idle = other->findChild<QTimer*>();
            if (other != socket && idle != nullptr && other->property(kCounted).toBool() &&
                idle->remainingTime() < least) {
                least = idle->remainingTime();
                longest = other;
            }
        }
        if (!toldFull_) {
            Log(Priority::Warning,
                "HTTP: " + std::to_string(open_) +
                    " connections open, the most served at once; for each new one the "
                    "connection idle longest is closed");
            toldFull_ = true;
        }
        if (longest != nullptr) {
            ++evicted_;
            Uncount(longest);
            longest->abort();
        }
    }
    if (open_ >= limits_.maxConnections) {
        socket->abort();
        delete socket;
        return;
    }
    ++open_;
    socket->setProperty(kCounted, true);
    socket->setReadBufferSize(limits_.readChunkBytes);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(limits_.idleMs);
    connect(idle, &QTimer::timeout, socket, [this, socket] {
        ++aborted_;
        socket->abort();
    });
    // Connected before the server's own handler, so it runs first for each batch.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, idle] {
        idle->start();
        OnReadyRead(socket);
    });
    connect(socket, &QTcpSocket::bytesWritten, idle, [idle] { idle->start(); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { Uncount(socket); });
    // The server deletes a connection once it is closed; one closed here before the server
    // took it over is deleted here.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    idle->start();
    addPendingConnection(socket);
}

void HttpGuard::Uncount(QTcpSocket* socket) {
    if (socket->property(kCounted).toBool()) {
        socket->setProperty(kCounted, false);
        --open_;
        if (open_ < limits_.maxConnections) {
            toldFull_ = false;
        }
    }
}

void HttpGuard::OnReadyRead(QTcpSocket* socket) {
    if (socket->property(kDoomed).isValid()) {
        socket->readAll();  // nothing more is handled
        return;
    }
    if (socket->bytesToWrite() > limits_.maxUnsentBytes) {
        // Requests come, answers are not read: what is waiting is dropped unhandled, and the
        // connection ends after the server's own queued work for it (posted before this).
        socket->setProperty(kDoomed, true);
        socket->readAll();
        ++aborted_;
        QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
        return;
    }
    if (!socket->property(kHttp10).isValid()) {
        const QByteArray head = socket->peek(1024);
        const qsizetype end = head.indexOf('\n');
        if (end >= 0) {
            socket->setProperty(kHttp10, head.left(end).trimmed().endsWith("HTTP/1.0"));
        } else if (head.size() >= 1024) {
            socket->setProperty(kHttp10, false);  // no request line the server will take
        }
    }
    reading_ = socket;
}

}  // namespace tvm::serve
