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

const char* const kClose = "tvm_close";      // socket property: closed once all is answered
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

// Whether the requests in raw (a connection's bytes not yet handled, from the start of a
// request) ask the connection closed after their answers: a Connection header with the
// token close, or an HTTP/1.0 request line without a Connection header saying keep-alive.
bool AsksClose(const QByteArray& raw) {
    bool http10 = false;
    bool keepAlive = false;
    bool close = false;
    bool requestLine = true;
    for (const QByteArray& line : raw.split('\n')) {
        const QByteArray text = line.trimmed();
        if (text.isEmpty()) {
            requestLine = true;  // the end of a request's headers
            continue;
        }
        if (requestLine) {
            http10 = http10 || text.endsWith("HTTP/1.0");
            requestLine = false;
            continue;
        }
        if (text.toLower().startsWith("connection:")) {
            for (const QByteArray& t : text.mid(11).split(',')) {
                const QByteArray token = t.trimmed().toLower();
                close = close || token == "close";
                keepAlive = keepAlive || token == "keep-alive";
            }
        }
    }
    return close || (http10 && !keepAlive);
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
    server.afterRequest([](QHttpServerResponse&& response, const QHttpServerRequest& request) {
        const QHttpServerRequest::Method method = request.method();
        if (method != QHttpServerRequest::Method::Get &&
            method != QHttpServerRequest::Method::Head) {
            response = QHttpServerResponse(QByteArrayLiteral("text/plain; charset=utf-8"),
                                           QByteArrayLiteral("only GET and HEAD are served\n"),
                                           QHttpServerResponder::StatusCode::MethodNotAllowed);
            response.setHeader(QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, HEAD"));
        }
        if (ConnectionTokens(request).contains("close")) {
            response.setHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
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
    connect(socket, &QTcpSocket::bytesWritten, idle, [socket, idle] {
        idle->start();
        // Asked closed, every answer sent and no request left to handle: closed now. Pipelined
        // requests are handled one event at a time, each after the bytes of the one before
        // are taken, so nothing is left unanswered.
        if (socket->property(kClose).toBool() && socket->bytesToWrite() == 0 &&
            socket->bytesAvailable() == 0) {
            socket->disconnectFromHost();
        }
    });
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
    if (!socket->property(kClose).toBool() && AsksClose(socket->peek(limits_.readChunkBytes))) {
        socket->setProperty(kClose, true);
    }
}

}  // namespace tvm::serve
