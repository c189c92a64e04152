// The module's Modbus frames: requests built from the table match frames from outside this
// code, and FindReply picks the frame that answers a request out of a burst.
#include "byte_text.h"
#include "modbus.h"
#include "registers.h"

#include <QtTest>

using tvm::ByteBuffer;
using tvm::test::Bytes;
using tvm::test::Frame;
using tvm::test::HexOf;
namespace device = tvm::device;

Q_DECLARE_METATYPE(device::Request)

class TestModbus : public QObject {
    Q_OBJECT

private slots:
    void encodeRequest_data();
    void encodeRequest();
    void findReply_data();
    void findReply();
    void explainMismatch_data();
    void explainMismatch();
    void charTime();
};

// Columns: the request; its frame. Sources: the "doc" rows are the frames quoted in the
// module's protocol documentation; the "mbpoll" rows were written by Debian's mbpoll 1.0-0
// (libmodbus) to one end of a `socat pty,raw,echo=0 pty,raw,echo=0` pair and captured on the
// other (the same captures as the codec's CRC vectors), command line per row.
void TestModbus::encodeRequest_data() {
    QTest::addColumn<device::Request>("request");
    QTest::addColumn<QString>("frame");
    QTest::newRow("doc: read temperature, station 1")
        << device::ReadRequest(1, device::kRegTemperature) << "01 03 00 00 00 01 84 0A";
    QTest::newRow("doc: read temperature, broadcast")
        << device::ReadRequest(0, device::kRegTemperature) << "00 03 00 00 00 01 85 DB";
    QTest::newRow("doc: temperature offset -0.5")
        << device::WriteRequest(1, device::kRegTempOffset, 0xFFFB) << "01 06 00 04 FF FB C8 78";
    QTest::newRow("doc: device address 5")
        << device::WriteRequest(1, device::kRegAddress, 5) << "01 06 00 01 00 05 18 09";
    // mbpoll -m rtu -b 9600 -P none -a 247 -t 4 -r 1000 -c 10 -1 -o 0.2 /dev/pts/N
    QTest::newRow("mbpoll: ten registers, station 247")
        << device::ReadRequest(247, 999, 10) << "F7 03 03 E7 00 0A 61 28";
    // mbpoll -m rtu -b 9600 -P none -a 200 -t 4 -r 65536 -c 1 -1 -o 0.2 /dev/pts/N
    QTest::newRow("mbpoll: last register, station 200")
        << device::ReadRequest(200, 0xFFFF) << "C8 03 FF FF 00 01 95 B7";
    // mbpoll -m rtu -b 9600 -P none -a 1 -t 4 -r 5 -0 -1 -o 0.2 /dev/pts/N 65531
    QTest::newRow("mbpoll: write 65531, station 1")
        << device::WriteRequest(1, 5, 65531) << "01 06 00 05 FF FB 99 B8";
}

void TestModbus::encodeRequest() {
    QFETCH(device::Request, request);
    QFETCH(QString, frame);
    const ByteBuffer bytes = device::EncodeRequest(request);
    QCOMPARE(HexOf(bytes), frame);
    QCOMPARE(device::DecodeRequest(bytes), std::optional<device::Request>(request));
    ByteBuffer spoiled = bytes;
    spoiled[3] ^= 0x10;
    QVERIFY(!device::DecodeRequest(spoiled));
}

// Columns: the request; the burst; the kind found; where it starts; the first value (or
// exception code).
void TestModbus::findReply_data() {
    QTest::addColumn<device::Request>("request");
    QTest::addColumn<ByteBuffer>("burst");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("value");
    using K = device::ReplyKind;
    const auto temp1 = device::ReadRequest(1, device::kRegTemperature);
    const ByteBuffer reply = Bytes("010302 00EB F80B");  // documented reply, 23.5
    const ByteBuffer echo = device::EncodeRequest(temp1);
    auto cat = [](ByteBuffer a, const ByteBuffer& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    QTest::newRow("documented reply") << temp1 << reply << int(K::Values) << 0 << 235;
    QTest::newRow("documented exception")
        << temp1 << Bytes("018302C0F1") << int(K::Exception) << 0 << 2;
    QTest::newRow("echo then reply") << temp1 << cat(echo, reply) << int(K::Values) << 8 << 235;
    QTest::newRow("echo alone") << temp1 << echo << int(K::None) << 0 << 0;
    QTest::newRow("noise then reply")
        << temp1 << cat(Bytes("FF 00 7E"), reply) << int(K::Values) << 3 << 235;
    QTest::newRow("two replies: the first")
        << temp1 << cat(reply, Frame("01 03 02 00 01")) << int(K::Values) << 0 << 235;
    QTest::newRow("other station") << temp1 << Frame("02 03 02 00 EB") << int(K::None) << 0 << 0;
    QTest::newRow("broadcast takes any station")
        << device::ReadRequest(0, 0) << Frame("02 03 02 00 EB") << int(K::Values) << 0 << 235;
    QTest::newRow("automatic sending frame, 2 registers")
        << temp1 << Frame("01 03 04 00 EB 02 32") << int(K::None) << 0 << 0;
    QTest::newRow("automatic frame then reply")
        << temp1 << cat(Frame("01 03 04 00 EB 02 32"), reply) << int(K::Values) << 9 << 235;
    QTest::newRow("cut short") << temp1 << Bytes("010302 00EB F8") << int(K::None) << 0 << 0;
    QTest::newRow("bad CRC") << temp1 << Bytes("010302 00EB F80C") << int(K::None) << 0 << 0;
    QTest::newRow("wrong function") << temp1 << Frame("01 04 02 00 EB") << int(K::None) << 0 << 0;
    QTest::newRow("two-register read")
        << device::ReadRequest(1, 0, 2) << Frame("01 03 04 00 EB 02 32") << int(K::Values) << 0
        << 235;
    const auto write = device::WriteRequest(1, device::kRegTempOffset, 0xFFFB);
    QTest::newRow("write echo") << write << Bytes("01 06 00 04 FF FB C8 78") << int(K::Echo) << 0
                                << 0xFFFB;
    QTest::newRow("echo of another register")
        << write << Frame("01 06 00 05 FF FB") << int(K::None) << 0 << 0;
    QTest::newRow("write exception") << write << Frame("01 86 03") << int(K::Exception) << 0 << 3;
    QTest::newRow("read exception does not answer a write")
        << write << Frame("01 83 03") << int(K::None) << 0 << 0;
    QTest::newRow("empty") << temp1 << ByteBuffer{} << int(K::None) << 0 << 0;
}

void TestModbus::findReply() {
    QFETCH(device::Request, request);
    QFETCH(ByteBuffer, burst);
    QFETCH(int, kind);
    QFETCH(int, offset);
    QFETCH(int, value);
    const device::Reply reply = device::FindReply(burst, request);
    QCOMPARE(int(reply.kind), kind);
    if (reply.kind == device::ReplyKind::None) {
        QCOMPARE(reply.length, std::size_t{0});
        return;
    }
    QCOMPARE(int(reply.offset), offset);
    if (reply.kind == device::ReplyKind::Exception) {
        QCOMPARE(int(reply.exception), value);
        QCOMPARE(reply.length, device::kExceptionLength);
    } else {
        QCOMPARE(int(reply.values.front()), value);
        QCOMPARE(reply.length, device::ReplyLength(request));
    }
}

void TestModbus::explainMismatch_data() {
    QTest::addColumn<device::Request>("request");
    QTest::addColumn<ByteBuffer>("burst");
    QTest::addColumn<QString>("why");
    const auto temp1 = device::ReadRequest(1, 0);
    QTest::newRow("station") << temp1 << Frame("02 03 02 00 EB")
                             << "reply from station 2, expected station 1";
    QTest::newRow("function") << temp1 << Frame("01 04 02 00 EB") << "function 04, expected 03";
    QTest::newRow("length") << temp1 << Frame("01 03 04 00 EB 02 32")
                            << "a frame of 9 bytes, expected 7";
    QTest::newRow("register") << device::WriteRequest(1, 2, 5) << Frame("01 06 00 03 00 05")
                              << "an echo of register 00 03, expected 00 02";
    QTest::newRow("bad CRC") << temp1 << Bytes("010302 00EB F80C") << "bad CRC";
    const ByteBuffer echo = device::EncodeRequest(temp1);
    QTest::newRow("echo alone") << temp1 << echo << "an echo of the request";
    ByteBuffer echoThenOther = echo;
    const ByteBuffer other = Frame("02 03 02 00 EB");
    echoThenOther.insert(echoThenOther.end(), other.begin(), other.end());
    QTest::newRow("echo, then another station")
        << temp1 << echoThenOther << "reply from station 2, expected station 1";
}

void TestModbus::explainMismatch() {
    QFETCH(device::Request, request);
    QFETCH(ByteBuffer, burst);
    QFETCH(QString, why);
    QCOMPARE(QString::fromStdString(device::ExplainMismatch(burst, request)), why);
}

void TestModbus::charTime() {
    // 8N1 is 10 bits a character, 8E1 11, 8N2 11.
    QCOMPARE(device::CharTimeUs(9600, false, 1), std::int64_t{1042});
    QCOMPARE(device::CharTimeUs(9600, true, 1, 8), std::int64_t{9167});
    QCOMPARE(device::CharTimeUs(115200, false, 2, 7), std::int64_t{669});
    QCOMPARE(device::CharTimeUs(0, false, 1), std::int64_t{0});
    QCOMPARE(QString::fromStdString(device::DescribeException(2)),
             QStringLiteral("exception 02: illegal data address"));
    QCOMPARE(QString::fromStdString(device::DescribeException(0x42)),
             QStringLiteral("exception 42: unknown exception"));
}

QTEST_GUILESS_MAIN(TestModbus)
#include "tst_modbus.moc"
