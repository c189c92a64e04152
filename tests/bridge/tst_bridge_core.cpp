// The bridge's engine on a recording output and a hand-driven clock: requests cut from the
// line's bytes however they arrive, translated to ADUs and back (the frames of the module's
// own documentation: 01 03 00 00 00 01 84 0A and its reply 01 03 02 00 EB F8 0B), late and
// foreign replies kept off the line, a gateway that goes away and comes back, and RTU over TCP
// passed through as it is.
#include "bridge_core.h"
#include "byte_text.h"

#include <QtTest>

#include <string>
#include <vector>

using tvm::ByteBuffer;
using tvm::bridge::BridgeCore;
using tvm::bridge::Framing;
using tvm::bridge::RequestLength;
using tvm::test::Bytes;
using tvm::test::Frame;
using tvm::test::HexOf;

namespace {

class Recorder final : public tvm::bridge::BridgeOutput {
public:
    void ToLine(std::span<const std::uint8_t> bytes) override {
        line.emplace_back(bytes.begin(), bytes.end());
    }
    void ToGateway(std::span<const std::uint8_t> bytes) override {
        gateway.emplace_back(bytes.begin(), bytes.end());
    }
    void Log(bool detail, const std::string& text) override {
        log << (detail ? QStringLiteral("detail: ") : QString()) + QString::fromStdString(text);
    }
    QStringList Gateway() const {
        QStringList out;
        for (const ByteBuffer& b : gateway) {
            out << HexOf(b);
        }
        return out;
    }
    QStringList Line() const {
        QStringList out;
        for (const ByteBuffer& b : line) {
            out << HexOf(b);
        }
        return out;
    }
    std::vector<ByteBuffer> line;
    std::vector<ByteBuffer> gateway;
    QStringList log;
};

const char* const kRead = "01 03 00 00 00 01 84 0A";
const char* const kReadAdu = "00 01 00 00 00 06 01 03 00 00 00 01";
const char* const kReplyAdu = "00 01 00 00 00 05 01 03 02 00 EB";
const char* const kReply = "01 03 02 00 EB F8 0B";

}  // namespace

class TestBridgeCore : public QObject {
    Q_OBJECT
private slots:
    void requestLength_data() {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<int>("length");  // -1: more bytes needed
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("station only") << QByteArray("01") << -1;
        QTest::newRow("03 read") << QByteArray("0103") << 8;
        QTest::newRow("04 read input") << QByteArray("0104") << 8;
        QTest::newRow("06 write one") << QByteArray("0106") << 8;
        QTest::newRow("08 diagnostics") << QByteArray("0108") << 8;
        QTest::newRow("11 report id") << QByteArray("0111") << 4;
        QTest::newRow("10 before its count") << QByteArray("011000000002") << -1;
        QTest::newRow("10 two registers") << QByteArray("01100000000204") << 13;
        QTest::newRow("0F coils") << QByteArray("010F0000000A02") << 11;
        QTest::newRow("16 mask write") << QByteArray("0116") << 10;
        QTest::newRow("17 read/write") << QByteArray("0117000000010000000102") << 15;
        QTest::newRow("2B unknown: quiet ends it") << QByteArray("012B") << 0;
    }
    void requestLength() {
        QFETCH(QByteArray, hex);
        QFETCH(int, length);
        const ByteBuffer b = Bytes(hex.constData());
        const auto got = RequestLength(b);
        QCOMPARE(got ? static_cast<int>(*got) : -1, length);
    }

    // However the master's write arrives in pieces, one request goes out once whole.
    void requestInPieces_data() {
        QTest::addColumn<QList<int>>("cuts");
        QTest::newRow("whole") << QList<int>{8};
        QTest::newRow("byte by byte") << QList<int>{1, 1, 1, 1, 1, 1, 1, 1};
        QTest::newRow("3 + 5") << QList<int>{3, 5};
        QTest::newRow("1 + 7") << QList<int>{1, 7};
    }
    void requestInPieces() {
        QFETCH(QList<int>, cuts);
        Recorder out;
        BridgeCore core(Framing::Mbap, out);
        core.GatewayUp();
        const ByteBuffer request = Bytes(kRead);
        std::size_t at = 0;
        for (const int n : cuts) {
            QVERIFY(out.gateway.empty());
            core.FromLine(std::span(request).subspan(at, static_cast<std::size_t>(n)), 1000);
            at += static_cast<std::size_t>(n);
        }
        QCOMPARE(out.Gateway(), QStringList{QString::fromLatin1(kReadAdu)});
        QVERIFY(!core.TickDueUs());
        core.FromGateway(Bytes(kReplyAdu));
        QCOMPARE(out.Line(), QStringList{QString::fromLatin1(kReply)});
    }

    void twoRequestsInOneWrite() {
        Recorder out;
        BridgeCore core(Framing::Mbap, out);
        core.GatewayUp();
        ByteBuffer both = Bytes(kRead);
        const ByteBuffer write = Frame(QStringLiteral("01 10 00 00 00 01 02 00 07"));
        both.insert(both.end(), write.begin(), write.end());
        core.FromLine(both, 0);
        QCOMPARE(out.Gateway(),
                 QStringList({QString::fromLatin1(kReadAdu),
                              QStringLiteral("00 02 00 00 00 09 01 10 00 00 00 01 02 00 07")}));
    }

    // A function whose length is not known here goes out after kIdleUs of quiet.
    void unknownFunctionEndsOnQuiet() {
        Recorder out;
        BridgeCore core(Framing::Mbap, out);
        core.GatewayUp();
        core.FromLine(Frame(QStringLiteral("01 2B 0E 01 00")), 5000);
        QCOMPARE(core.TickDueUs().value_or(-1), 5000 + BridgeCore::kIdleUs);
        core.Tick(5000 + BridgeCore::kIdleUs - 1);
        QVERIFY(out.gateway.empty());
        core.Tick(5000 + BridgeCore::kIdleUs);
        QCOMPARE(out.Gateway(), QStringList{QStringLiteral("00 01 00 00 00 05 01 2B 0E 01 00")});
    }

    // Noise or a bad CRC from the line is dropped and said, never sent on.
    void badRequestDropped() {
        Recorder out;
        BridgeCore core(Framing::Mbap, out);
        core.GatewayUp();
        core.FromLine(Bytes("01 03 00 00 00 01 84 0B"), 0);
        QVERIFY(out.gateway.empty());
        QCOMPARE(core.Counts().refused, 1u);
        QVERIFY(out.log.join('\n').contains(QStringLiteral("bad CRC")));
    }

    // Only the outstanding request's reply reaches the line: a late one to a request the
    // master gave up, and a gateway's 0B (nothing behind it answered), do not.
    void lateAndGatewayRepliesKeptOff() {
        Recorder out;
        BridgeCore core(Framing::Mbap, out);
        core.GatewayUp();
        core.FromLine(Bytes(kRead), 0);  // transaction 1, given up by the master
        core.FromLine(Bytes(kRead), 600'000);  // transaction 2
        core.FromGateway(Bytes(kReplyAdu));    // the late reply to 1
        QVERIFY(out.line.empty());
        core.FromGateway(Bytes("00 02 00 00 00 03 01 83 0B"));
        QVERIFY(out.line.empty());
        core.FromLine(Bytes(kRead), 1'200'000);  // transaction 3
        core.FromGateway(Bytes("00 03 00 00 00 05 01 03 02 00 EB"));
        QCOMPARE(out.Line(), QStringList{QString::fromLatin1(kReply)});
        QVERIFY(out.log.join('\n').contains(QStringLiteral("late reply")));
    }

    // Away, a request gets no reply and nothing is sent; back, the next one goes out with a
    // fresh stream (a half ADU from before is forgotten).
    void gatewayAwayAndBack() {
        Recorder out;
        BridgeCore core(Framing::Mbap, out);
        core.GatewayUp();
        core.FromLine(Bytes(kRead), 0);
        core.FromGateway(Bytes("00 01 00 00 00"));  // half an ADU, then the connection breaks
        core.GatewayDown();
        core.FromLine(Bytes(kRead), 1000);
        QCOMPARE(out.gateway.size(), 1u);
        QCOMPARE(core.Counts().whileAway, 1u);
        QVERIFY(out.line.empty());
        core.GatewayUp();
        core.FromLine(Bytes(kRead), 2000);
        QCOMPARE(out.gateway.size(), 2u);
        QCOMPARE(HexOf(out.gateway.back()).mid(0, 5), QStringLiteral("00 03"));
        core.FromGateway(Bytes("00 03 00 00 00 05 01 03 02 00 EB"));
        QCOMPARE(out.Line(), QStringList{QString::fromLatin1(kReply)});
    }

    // RTU over TCP: the bytes go both ways as they are, in the pieces they came in.
    void rtuPassesThrough() {
        Recorder out;
        BridgeCore core(Framing::Rtu, out);
        core.FromLine(Bytes(kRead), 0);  // away: dropped
        QVERIFY(out.gateway.empty());
        core.GatewayUp();
        core.FromLine(Bytes("01 03 00"), 0);
        core.FromLine(Bytes("00 00 01 84 0A"), 10);
        QCOMPARE(out.Gateway(), QStringList({QStringLiteral("01 03 00"),
                                             QStringLiteral("00 00 01 84 0A")}));
        core.FromGateway(Bytes("01 03 02 00 EB F8 0C"));  // a bad CRC is the master's to judge
        QCOMPARE(out.Line(), QStringList{QStringLiteral("01 03 02 00 EB F8 0C")});
    }
};

QTEST_APPLESS_MAIN(TestBridgeCore)
#include "tst_bridge_core.moc"
