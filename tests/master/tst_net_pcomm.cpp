// NetPComm against a QTcpServer on the loopback of this process: what goes on the wire for an
// RTU request, what comes back to sio_read for what the peer sends (in pieces, late, with
// garbage), and how refused, timed-out and lost connections are told.
#include "net_pcomm.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using tvm::net::Endpoint;
using tvm::net::Framing;
using tvm::net::NetFailure;
using tvm::net::NetPComm;

namespace {

QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Read of temperature from station 1, and the module's answer (23.5 degC), as RTU frames.
const char* const kRequest = "01 03 00 00 00 01 84 0A";
const char* const kReply = "01 03 02 00 EB F8 0B";
const char* const kHumidityRequest = "01 03 00 0B 00 01 F5 C8";

// Calls sio_read while the event loop runs until want bytes came or ms passed.
QByteArray ReadFor(NetPComm& pcomm, qsizetype want, int ms = 2000, int* last = nullptr) {
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < want && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        char buf[64];
        const int n = pcomm.sio_read(1, buf, sizeof buf);
        if (last != nullptr) {
            *last = n;
        }
        if (n < 0) {
            break;
        }
        got.append(buf, n);
    }
    return got;
}

// Reads from the peer's socket until want bytes came.
QByteArray PeerRead(QTcpSocket& peer, qsizetype want) {
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < want && timer.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        peer.waitForReadyRead(20);
        got += peer.readAll();
    }
    return got;
}

Endpoint At(Framing framing, quint16 port) {
    return Endpoint{framing, QStringLiteral("127.0.0.1"), port};
}

// A port on which nothing listens (taken, then given back).
quint16 ClosedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

}  // namespace

class TstNetPcomm : public QObject {
    Q_OBJECT
private slots:
    void exchange_data();
    void exchange();
    void lostConnection();
    void unaskedRepliesCounted();
    void floodIsBounded_data();
    void floodIsBounded();
    void refusedConnection();
    void connectTimesOut();
    void lineCallsAreNoOps();
    void endpoints_data();
    void endpoints();
};

// framing, the RTU requests written in turn, what the peer must receive, what it sends back
// (in pieces, 30 ms apart), what sio_read then hands over, and a line the log must hold.
void TstNetPcomm::exchange_data() {
    QTest::addColumn<int>("framing");
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<QByteArray>("onWire");
    QTest::addColumn<QList<QByteArray>>("peerSends");
    QTest::addColumn<QByteArray>("handed");
    QTest::addColumn<QString>("logged");
    const auto mbap = static_cast<int>(Framing::Mbap);
    const auto rtu = static_cast<int>(Framing::Rtu);
    const QByteArray mbapRequest = Hex("00 01 00 00 00 06 01 03 00 00 00 01");
    const QByteArray mbapReply = Hex("00 01 00 00 00 05 01 03 02 00 EB");

    QTest::newRow("Modbus TCP round trip: the CRC is computed for the engine")
        << mbap << QList<QByteArray>{Hex(kRequest)} << mbapRequest << QList<QByteArray>{mbapReply}
        << Hex(kReply) << QString();
    QTest::newRow("header split across reads")
        << mbap << QList<QByteArray>{Hex(kRequest)} << mbapRequest
        << QList<QByteArray>{mbapReply.left(3), mbapReply.mid(3, 4), mbapReply.mid(7)}
        << Hex(kReply) << QString();
    QTest::newRow("a reply to the request before is dropped, the awaited one handed on")
        << mbap << QList<QByteArray>{Hex(kRequest), Hex(kHumidityRequest)}
        << mbapRequest + Hex("00 02 00 00 00 06 01 03 00 0B 00 01")
        << QList<QByteArray>{mbapReply, Hex("00 02 00 00 00 05 01 03 02 02 32")}
        << Hex("01 03 02 02 32 38 F1")
        << QStringLiteral("late reply (transaction 1, awaited 2) from unit 1, dropped");
    QTest::newRow("a reply nobody asked for makes the next match no reply")
        << mbap << QList<QByteArray>{Hex(kRequest)} << mbapRequest
        << QList<QByteArray>{Hex("12 34 00 00 00 05 01 03 02 7F FF"), mbapReply} << QByteArray()
        << QStringLiteral(
               "reply to transaction 1 from unit 1 taken as no reply: the connection sent "
               "replies nobody asked for");
    QTest::newRow("the unasked reply is named as such")
        << mbap << QList<QByteArray>{Hex(kRequest)} << mbapRequest
        << QList<QByteArray>{Hex("12 34 00 00 00 05 01 03 02 7F FF"), mbapReply} << QByteArray()
        << QStringLiteral("reply nobody asked for (transaction 4660, awaited 1) from unit 1");
    QTest::newRow("a second reply to an answered request is unasked")
        << mbap << QList<QByteArray>{Hex(kRequest), Hex(kHumidityRequest)}
        << mbapRequest + Hex("00 02 00 00 00 06 01 03 00 0B 00 01")
        << QList<QByteArray>{mbapReply, mbapReply, Hex("00 02 00 00 00 05 01 03 02 02 32")}
        << QByteArray() << QStringLiteral("reply nobody asked for (transaction 1, awaited 2)");
    QTest::newRow("garbage and a bad protocol id before the reply are skipped")
        << mbap << QList<QByteArray>{Hex(kRequest)} << mbapRequest
        << QList<QByteArray>{Hex("FF 00 01 00 07 00 05 01 03 02"), mbapReply} << Hex(kReply)
        << QStringLiteral("garbage on the stream, ");
    QTest::newRow("a gateway's exception 0B is no reply")
        << mbap << QList<QByteArray>{Hex(kRequest)} << mbapRequest
        << QList<QByteArray>{Hex("00 01 00 00 00 03 01 83 0B")} << QByteArray()
        << QStringLiteral("gateway: exception 0B from unit 1 (transaction 1), taken as no reply");
    QTest::newRow("the module's own exception is handed on")
        << mbap << QList<QByteArray>{Hex(kRequest)} << mbapRequest
        << QList<QByteArray>{Hex("00 01 00 00 00 03 01 83 02")} << Hex("01 83 02 C0 F1")
        << QString();
    QTest::newRow("RTU over TCP: bytes unchanged both ways, noise included")
        << rtu << QList<QByteArray>{Hex(kRequest)} << Hex(kRequest)
        << QList<QByteArray>{Hex("00 FF"), Hex(kReply).left(4), Hex(kReply).mid(4)}
        << Hex("00 FF") + Hex(kReply) << QString();
}

void TstNetPcomm::exchange() {
    QFETCH(int, framing);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QByteArray, onWire);
    QFETCH(QList<QByteArray>, peerSends);
    QFETCH(QByteArray, handed);
    QFETCH(QString, logged);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    NetPComm pcomm(At(static_cast<Framing>(framing), server.serverPort()));
    std::vector<std::string> log;
    pcomm.SetLog([&log](const std::string& line) { log.push_back(line); });
    QCOMPARE(pcomm.sio_open(1), tvm::kSioOk);
    QVERIFY(server.waitForNewConnection(2000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    for (const QByteArray& r : requests) {
        QCOMPARE(pcomm.sio_write(1, r.constData(), static_cast<int>(r.size())),
                 static_cast<int>(r.size()));
    }
    QCOMPARE(PeerRead(*peer, onWire.size()).toHex(' '), onWire.toHex(' '));
    for (const QByteArray& part : peerSends) {
        peer->write(part);
        peer->flush();
        QTest::qWait(30);
    }
    const QByteArray got = ReadFor(pcomm, handed.size() + 1, handed.isEmpty() ? 300 : 600);
    QCOMPARE(got.toHex(' '), handed.toHex(' '));
    if (!logged.isEmpty()) {
        bool found = false;
        for (const std::string& line : log) {
            found = found || QString::fromStdString(line).startsWith(logged);
        }
        QVERIFY2(found, qPrintable(QStringLiteral("no log line \"%1\"").arg(logged)));
    }
}

// A peer that sends far more than is read (a flooding gateway): the bytes held for sio_read
// stay at the newest kMaxInboxBytes, and the loss is told once. Sent in pieces of the given
// size, 1 MiB in all, the last piece ending in a reply that must survive.
void TstNetPcomm::floodIsBounded_data() {
    QTest::addColumn<int>("piece");
    QTest::newRow("small pieces") << 1000;
    QTest::newRow("pieces larger than the buffer") << 200 * 1024;
}

void TstNetPcomm::floodIsBounded() {
    QFETCH(int, piece);
    constexpr qsizetype kTotal = 1024 * 1024;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    NetPComm pcomm(At(Framing::Rtu, server.serverPort()));
    std::vector<std::string> log;
    pcomm.SetLog([&log](const std::string& line) { log.push_back(line); });
    QCOMPARE(pcomm.sio_open(1), tvm::kSioOk);
    QVERIFY(server.waitForNewConnection(2000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    QByteArray flood(kTotal, '\x55');
    flood.replace(kTotal - Hex(kReply).size(), Hex(kReply).size(), Hex(kReply));
    for (qsizetype at = 0; at < kTotal; at += piece) {
        peer->write(flood.mid(at, piece));
        while (peer->bytesToWrite() > 0) {
            peer->waitForBytesWritten(100);
            QCoreApplication::processEvents();  // the port takes what arrived
        }
    }
    QTest::qWait(200);
    QCoreApplication::processEvents();
    std::vector<char> buf(static_cast<std::size_t>(kTotal));
    const int n = pcomm.sio_read(1, buf.data(), static_cast<int>(buf.size()));
    QCOMPARE(n, static_cast<int>(NetPComm::kMaxInboxBytes));
    QCOMPARE(QByteArray(buf.data() + n - Hex(kReply).size(), Hex(kReply).size()).toHex(' '),
             Hex(kReply).toHex(' '));
    const auto told = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("receive buffer full");
    });
    QCOMPARE(told, 1);
}

// Without a log no text is built, and the drops are counted all the same; a flood of made-up
// ids that hits the awaited one hands nothing back, and a clean retry is taken.
void TstNetPcomm::unaskedRepliesCounted() {
    tvm::mbap::ClientTranslator t;
    const QByteArray request = Hex(kRequest);
    const auto span = [](const QByteArray& b) {
        return std::span(reinterpret_cast<const std::uint8_t*>(b.constData()),
                         static_cast<std::size_t>(b.size()));
    };
    QVERIFY(t.Request(span(request)));
    QByteArray flood;
    for (int id = 100; id < 1100; ++id) {  // ids never sent
        QByteArray adu = Hex("00 00 00 00 00 05 01 03 02 7F FF");
        adu[0] = static_cast<char>(id >> 8);
        adu[1] = static_cast<char>(id & 0xFF);
        flood += adu;
    }
    flood += Hex("00 01 00 00 00 05 01 03 02 7F FF");  // the awaited id, by chance
    tvm::mbap::Bytes rtu;
    t.Received(span(flood), rtu, nullptr);
    QVERIFY(rtu.empty());
    QCOMPARE(t.Dropped().unasked, 1000u);
    QCOMPARE(t.Dropped().suspect, 1u);
    QVERIFY(t.Request(span(request)));  // the engine's retry: transaction 2
    t.Received(span(Hex("00 02 00 00 00 05 01 03 02 00 EB")), rtu, nullptr);
    QCOMPARE(
        QByteArray(reinterpret_cast<const char*>(rtu.data()), static_cast<qsizetype>(rtu.size()))
            .toHex(' '),
        Hex(kReply).toHex(' '));
}

// The peer closes after a reply: the reply is read first, then the loss, once; a write fails at
// once; the port opens again.
void TstNetPcomm::lostConnection() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    NetPComm pcomm(At(Framing::Rtu, server.serverPort()));
    QCOMPARE(pcomm.sio_open(1), tvm::kSioOk);
    QVERIFY(server.waitForNewConnection(2000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    peer->write(Hex(kReply));
    peer->flush();
    peer->close();

    int last = 0;
    QCOMPARE(ReadFor(pcomm, 100, 2000, &last).toHex(' '), Hex(kReply).toHex(' '));
    QCOMPARE(last, static_cast<int>(tvm::kSioDeviceLost));
    char buf[8];
    QCOMPARE(pcomm.sio_read(1, buf, sizeof buf), static_cast<int>(tvm::kSioNotOpen));
    QCOMPARE(pcomm.LastFailure(), NetFailure::kLost);
    QVERIFY(pcomm.FailureText().startsWith(QStringLiteral("the connection was closed")));
    QVERIFY(pcomm.sio_write(1, "x", 1) < 0);

    QCOMPARE(pcomm.sio_open(1), tvm::kSioOk);
    QVERIFY(server.waitForNewConnection(2000));
    QCOMPARE(pcomm.LastFailure(), NetFailure::kNone);
}

void TstNetPcomm::refusedConnection() {
    const quint16 port = ClosedPort();
    NetPComm pcomm(At(Framing::Mbap, port));
    QCOMPARE(pcomm.sio_open(1), static_cast<int>(tvm::kSioOpenFailed));
    QCOMPARE(pcomm.LastFailure(), NetFailure::kRefused);
    QCOMPARE(pcomm.FailureText(), QStringLiteral("connection refused: nothing listens on port "
                                                 "%1 of 127.0.0.1 (check the gateway's address "
                                                 "and port)")
                                      .arg(port));
    const tvm::OpenFailureReason why = pcomm.LastOpenFailure(1);
    QCOMPARE(why.kind, tvm::OpenFailure::kFailed);
    QCOMPARE(why.device, QStringLiteral("tcp://127.0.0.1:%1").arg(port));
    char buf[8];
    QCOMPARE(pcomm.sio_read(1, buf, sizeof buf), static_cast<int>(tvm::kSioNotOpen));
}

// A listener whose accept queue is full takes no more connections: the kernel drops the
// handshake, as a host that does not answer.
void TstNetPcomm::connectTimesOut() {
    QTcpServer server;
    server.setListenBacklogSize(0);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    server.pauseAccepting();
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 8; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, server.serverPort());
        const bool connected = s->waitForConnected(300);
        fillers.push_back(std::move(s));
        if (!connected) {
            break;
        }
    }
    NetPComm pcomm(At(Framing::Mbap, server.serverPort()));
    pcomm.SetConnectTimeoutMs(500);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(pcomm.sio_open(1), static_cast<int>(tvm::kSioOpenFailed));
    QCOMPARE(pcomm.LastFailure(), NetFailure::kTimedOut);
    QVERIFY2(pcomm.FailureText().startsWith(
                 QStringLiteral("no answer from 127.0.0.1 port %1 within 0.5 s")
                     .arg(server.serverPort())),
             qPrintable(pcomm.FailureText()));
}

// The gateway sets the line: every line call succeeds on an open port, none on a closed one.
void TstNetPcomm::lineCallsAreNoOps() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    NetPComm pcomm(At(Framing::Rtu, server.serverPort()));
    QCOMPARE(pcomm.sio_ioctl(1, 12, 3), static_cast<int>(tvm::kSioNotOpen));
    QCOMPARE(pcomm.sio_open(1), tvm::kSioOk);
    QCOMPARE(pcomm.sio_ioctl_bps(1, 56000, 3 | 24), tvm::kSioOk);
    QCOMPARE(pcomm.sio_getbaud(1), 56000L);
    QCOMPARE(pcomm.sio_flowctrl(1, 0), tvm::kSioOk);
    QCOMPARE(pcomm.sio_DTR(1, 1), tvm::kSioOk);
    QCOMPARE(pcomm.sio_RTS(1, 1), tvm::kSioOk);
    QCOMPARE(pcomm.sio_SetWriteTimeouts(1, 200), tvm::kSioOk);
    QCOMPARE(pcomm.sio_open(2), static_cast<int>(tvm::kSioOpenFailed));
}

void TstNetPcomm::endpoints_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("url");  // "" when refused
    QTest::newRow("Modbus TCP") << "tcp://192.168.1.20:502"
                                << "tcp://192.168.1.20:502";
    QTest::newRow("RTU over TCP, any case") << "RTU+TCP://gw.local:4001"
                                            << "rtu+tcp://gw.local:4001";
    QTest::newRow("IPv6") << "tcp://[::1]:1502"
                          << "tcp://[::1]:1502";
    QTest::newRow("trailing slash") << "tcp://10.0.0.7:502/"
                                    << "tcp://10.0.0.7:502";
    QTest::newRow("no port") << "tcp://10.0.0.7"
                             << "";
    QTest::newRow("port 0") << "tcp://10.0.0.7:0"
                            << "";
    QTest::newRow("port above 65535") << "tcp://10.0.0.7:65536"
                                      << "";
    QTest::newRow("no host") << "tcp://:502"
                             << "";
    QTest::newRow("a path") << "tcp://10.0.0.7:502/x"
                            << "";
    QTest::newRow("another scheme") << "udp://10.0.0.7:502"
                                    << "";
}

void TstNetPcomm::endpoints() {
    QFETCH(QString, text);
    QFETCH(QString, url);
    QString why;
    const auto e = tvm::net::ParseEndpoint(text, &why);
    QCOMPARE(e ? e->Url() : QString(), url);
    QCOMPARE(why.isEmpty(), !url.isEmpty());
}

QTEST_GUILESS_MAIN(TstNetPcomm)
#include "tst_net_pcomm.moc"
