// The service's HTTP server under clients that misbehave, on the loopback with real timers:
// methods other than GET and HEAD, requests that ask the connection closed, idle connections,
// more connections than allowed, and requests pipelined without reading the answers.
#include "http_guard.h"

#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using tvm::serve::HttpGuard;
using tvm::serve::HttpLimits;

namespace {

// A page about as long as the metrics of a few lines.
const QByteArray kPage(2000, 'm');

struct Rig {
    QHttpServer server;
    HttpGuard* guard = nullptr;
    quint16 port = 0;

    explicit Rig(HttpLimits limits) {
        server.route(QStringLiteral("/metrics"),
                     [] { return QHttpServerResponse(QByteArrayLiteral("text/plain"), kPage); });
        port = HttpGuard::Listen(server, QHostAddress::LocalHost, 0, limits);
        guard = server.findChild<HttpGuard*>();
    }
};

std::unique_ptr<QTcpSocket> Connect(quint16 port) {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port);
    s->waitForConnected(2000);
    return s;
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return done();
}

// Sends text and collects what comes back until the peer closes or ms pass; *closed tells
// which.
QByteArray Exchange(QTcpSocket& s, const QByteArray& text, int ms, bool* closed) {
    s.write(text);
    QByteArray got;
    *closed = !WaitUntil(
        [&] {
            got += s.readAll();
            return s.state() != QAbstractSocket::ConnectedState;
        },
        ms);
    *closed = s.state() != QAbstractSocket::ConnectedState;
    got += s.readAll();
    return got;
}

}  // namespace

class TstServeHttp : public QObject {
    Q_OBJECT
private slots:
    void methods_data();
    void methods();
    void closing_data();
    void closing();
    void idleConnectionIsClosed();
    void connectionsAreCapped();
    void unreadAnswersAreCapped();
};

void TstServeHttp::methods_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("GET") << QByteArray("GET") << QByteArray("200");
    QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray("200");
    for (const char* m : {"DELETE", "PUT", "POST", "PATCH", "OPTIONS"}) {
        QTest::newRow(m) << QByteArray(m) << QByteArray("405");
    }
}

void TstServeHttp::methods() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, status);
    Rig rig({});
    QVERIFY(rig.port != 0);
    auto s = Connect(rig.port);
    bool closed = false;
    const QByteArray got = Exchange(*s,
                                    method +
                                        " /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "Content-Length: 0\r\n\r\n",
                                    3000, &closed);
    QVERIFY2(got.startsWith("HTTP/1.1 " + status), got.left(200).constData());
    if (status == "405") {
        QVERIFY2(got.contains("\r\nAllow: GET, HEAD\r\n"), got.left(300).constData());
    }
}

// The request, and whether the server must close the connection after its answer.
void TstServeHttp::closing_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closes");
    QTest::newRow("HTTP/1.1 keeps the connection")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") << false;
    QTest::newRow("HTTP/1.1, Connection: close")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") << true;
    QTest::newRow("Connection: Close among other tokens")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\nconnection: TE, Close\r\n\r\n") << true;
    QTest::newRow("HTTP/1.0 closes") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << true;
    QTest::newRow("pipelined, the last asks close: every answer, then closed")
        << QByteArray(
               "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: "
               "x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        << true;
    QTest::newRow("HTTP/1.0 with keep-alive keeps it")
        << QByteArray("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << false;
}

void TstServeHttp::closing() {
    QFETCH(QByteArray, request);
    QFETCH(bool, closes);
    Rig rig({});
    auto s = Connect(rig.port);
    bool closed = false;
    const QByteArray got = Exchange(*s, request, 1500, &closed);
    QCOMPARE(got.count(kPage), request.count("GET "));
    QCOMPARE(closed, closes);
}

void TstServeHttp::idleConnectionIsClosed() {
    HttpLimits limits;
    limits.idleMs = 300;
    Rig rig(limits);
    auto quiet = Connect(rig.port);
    auto asked = Connect(rig.port);
    bool closed = false;
    QVERIFY(
        Exchange(*asked, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 100, &closed).contains(kPage));
    QVERIFY(WaitUntil(
        [&] {
            return quiet->state() != QAbstractSocket::ConnectedState &&
                   asked->state() != QAbstractSocket::ConnectedState;
        },
        5000));
    QVERIFY(WaitUntil([&] { return rig.guard->OpenConnections() == 0; }, 2000));
}

// Three allowed: a fourth connection is served, and the one idle longest makes room.
void TstServeHttp::connectionsAreCapped() {
    HttpLimits limits;
    limits.maxConnections = 3;
    Rig rig(limits);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Connect(rig.port));
        QTest::qWait(50);  // the first is the one idle longest
    }
    QVERIFY(WaitUntil([&] { return rig.guard->OpenConnections() == 3; }, 2000));
    bool closed = false;
    QVERIFY(Exchange(*held[1], "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 300, &closed)
                .contains(kPage));
    auto next = Connect(rig.port);
    QVERIFY(
        Exchange(*next, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 300, &closed).contains(kPage));
    QVERIFY(WaitUntil([&] { return held[0]->state() != QAbstractSocket::ConnectedState; }, 3000));
    QCOMPARE(held[1]->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(held[2]->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(rig.guard->Evicted(), 1u);
    QCOMPARE(rig.guard->OpenConnections(), 3);
}

// 20 000 requests (40 MB of answers) sent without reading one: the server gives the
// connection up rather than hold the answers.
void TstServeHttp::unreadAnswersAreCapped() {
    HttpLimits limits;
    limits.maxUnsentBytes = 256 * 1024;
    Rig rig(limits);
    auto s = Connect(rig.port);
    s->setReadBufferSize(1);  // the client reads nothing: its window fills, then the server's
    QByteArray burst;
    for (int i = 0; i < 20000; ++i) {
        burst += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    s->write(burst);
    QVERIFY(WaitUntil([&] { return rig.guard->Aborted() == 1; }, 20000));
    QVERIFY(WaitUntil([&] { return rig.guard->OpenConnections() == 0; }, 2000));
}

QTEST_GUILESS_MAIN(TstServeHttp)
#include "tst_serve_http.moc"
