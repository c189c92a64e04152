// The simulator's Modbus TCP gateway side against a client on the loopback that sends
// requests without reading the answers: what it holds stays bounded, as a gateway's queue.
#include "tcp_endpoint.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

using tvm::sim::ListenAddress;
using tvm::sim::TcpEndpoint;

class TstSimTcp : public QObject {
    Q_OBJECT
private slots:
    void queueIsBounded_data();
    void queueIsBounded();
};

// requests sent in one go; the module never answers, so each waits for the target timeout.
void TstSimTcp::queueIsBounded_data() {
    QTest::addColumn<int>("requests");
    QTest::newRow("a few more than the queue") << 40;
    QTest::newRow("a flood of 200 000") << 200000;
}

void TstSimTcp::queueIsBounded() {
    QFETCH(int, requests);
    QString error;
    const auto endpoint = TcpEndpoint::Listen(ListenAddress{}, true, 0, &error);
    QVERIFY2(endpoint, qPrintable(error));
    const quint16 port =
        static_cast<quint16>(endpoint->Url().section(QLatin1Char(':'), -1).toUInt());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(2000));

    // Read of one register from unit 1, transaction 1 (12 bytes).
    const QByteArray request = QByteArray::fromHex("000100000006010300000001");
    QByteArray all;
    for (int i = 0; i < requests; ++i) {
        all += request;
    }
    client.write(all);
    std::size_t most = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1500) {
        client.waitForBytesWritten(10);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        most = std::max(most, endpoint->QueuedRequests());
    }
    // One chunk of the shortest requests beyond the queue, at most.
    const auto bound = TcpEndpoint::kMaxQueuedRequests +
                       static_cast<std::size_t>(TcpEndpoint::kReadChunkBytes / 8);
    QVERIFY2(most <= bound, qPrintable(QStringLiteral("%1 requests held").arg(most)));
    QVERIFY(most > 0);
}

QTEST_GUILESS_MAIN(TstSimTcp)
#include "tst_sim_tcp.moc"
