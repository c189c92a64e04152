// The module's Modbus frames: requests built from the table match frames from outside this
// code, and FindReply picks the frame that answers a request out of a burst.
#include "bitwise_crc.h"
#include "byte_text.h"
#include "modbus.h"
#include "registers.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <span>
#include <vector>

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
    void findReplyMatchesReference();
    void findFrameMatchesReference();
    void longBursts_data();
    void longBursts();
    void twoFrames_data();
    void twoFrames();
    void longestFrames_data();
    void longestFrames();
};

namespace {

// The slow way, independent of the finder: CRCs by the bitwise reference, every offset and
// every layout tried in turn.

bool ReferenceHolds(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) {
        return false;
    }
    const std::uint16_t crc = tvm::test::BitwiseCrc(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

ByteBuffer WithReferenceCrc(ByteBuffer body) {
    const std::uint16_t crc = tvm::test::BitwiseCrc(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
}

std::uint16_t WordIn(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}

// The first offset at from or later where the request's reply stands with a good CRC: from the
// request's station (any station for station 0), its function with the reply layout (reads:
// byte count 2 * quantity; writes: the same register), or its exception layout.
device::Reply ReferenceReply(std::span<const std::uint8_t> burst, const device::Request& request,
                             std::size_t from) {
    const auto function = static_cast<std::uint8_t>(request.function);
    const bool read = request.function == device::Function::ReadHolding;
    const std::size_t normal = read ? 5 + 2 * std::size_t{request.value} : 8;
    for (std::size_t offset = from; offset + 2 <= burst.size(); ++offset) {
        const auto rest = burst.subspan(offset);
        if (request.station != 0 && rest[0] != request.station) {
            continue;
        }
        device::Reply reply;
        reply.station = rest[0];
        reply.offset = offset;
        if (rest[1] == (function | 0x80) && rest.size() >= 5 && ReferenceHolds(rest.first(5))) {
            reply.kind = device::ReplyKind::Exception;
            reply.exception = rest[2];
            reply.length = 5;
            return reply;
        }
        if (rest[1] != function || rest.size() < normal || !ReferenceHolds(rest.first(normal))) {
            continue;
        }
        if (read && rest[2] == 2 * request.value) {
            reply.kind = device::ReplyKind::Values;
            for (std::size_t i = 0; i < request.value; ++i) {
                reply.values.push_back(WordIn(rest, 3 + 2 * i));
            }
        } else if (!read && WordIn(rest, 2) == request.reg) {
            reply.kind = device::ReplyKind::Echo;
            reply.values.push_back(WordIn(rest, 4));
        } else {
            continue;
        }
        reply.length = normal;
        return reply;
    }
    return {};
}

// The lengths a frame at offset can have by its own layout: 5 for an exception, 8 for requests
// and write replies, 5 + the byte count for the Modbus functions whose replies carry one in
// their third byte (01 02 03 04 0C 11 14 15 17), and the rest of the burst. No RTU frame is
// longer than a byte-count reply of 255 bytes, nor shorter than station, function and CRC.
std::vector<std::size_t> LayoutLengths(std::span<const std::uint8_t> burst, std::size_t offset) {
    constexpr std::size_t kLongest = 5 + 255;
    static constexpr std::array<std::uint8_t, 9> kCounted{0x01, 0x02, 0x03, 0x04, 0x0C,
                                                          0x11, 0x14, 0x15, 0x17};
    const std::size_t rest = burst.size() - offset;
    const std::uint8_t function = burst[offset + 1];
    std::vector<std::size_t> lengths;
    if (rest <= kLongest) {
        lengths.push_back(rest);
    }
    if ((function & 0x80) != 0) {
        lengths.push_back(5);
    } else {
        lengths.push_back(8);
        if (rest > 2 && std::find(kCounted.begin(), kCounted.end(), function) != kCounted.end()) {
            lengths.push_back(5 + std::size_t{burst[offset + 2]});
        }
    }
    std::erase_if(lengths, [rest](std::size_t n) { return n < 4 || n > rest; });
    return lengths;
}

// The first offset at from or later where a stretch of one of its layout lengths holds.
std::optional<std::size_t> ReferenceFrameOffset(std::span<const std::uint8_t> burst,
                                                std::size_t from) {
    for (std::size_t offset = from; offset + 4 <= burst.size(); ++offset) {
        for (const std::size_t length : LayoutLengths(burst, offset)) {
            if (ReferenceHolds(burst.subspan(offset, length))) {
                return offset;
            }
        }
    }
    return std::nullopt;
}

QString Show(const device::Reply& reply) {
    QString text = QStringLiteral("kind %1 at %2+%3 station %4 exception %5 values")
                       .arg(int(reply.kind))
                       .arg(reply.offset)
                       .arg(reply.length)
                       .arg(reply.station)
                       .arg(reply.exception);
    for (const std::uint16_t value : reply.values) {
        text += QLatin1Char(' ') + QString::number(value);
    }
    return reply.kind == device::ReplyKind::None ? QStringLiteral("none") : text;
}

// Random bursts of up to 40 bytes: real frames (read replies, read and write requests,
// exceptions, other functions, odd lengths) from stations 0 to 2, some spoiled in one bit or
// cut short, between bytes drawn mostly from those the frames are made of.
class BurstMaker {
public:
    explicit BurstMaker(std::uint32_t seed) : rng_(seed) {}

    ByteBuffer Next() {
        const std::size_t size = Pick(41);
        ByteBuffer burst;
        while (burst.size() < size) {
            const ByteBuffer piece = Piece();
            burst.insert(burst.end(), piece.begin(), piece.end());
        }
        burst.resize(size);
        return burst;
    }
    std::size_t Pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

private:
    std::uint8_t Byte() {
        static constexpr std::array<std::uint8_t, 10> kCommon{0x00, 0x01, 0x02, 0x03, 0x04,
                                                              0x05, 0x06, 0x83, 0x86, 0xFF};
        return Pick(2) == 0 ? kCommon[Pick(kCommon.size())] : static_cast<std::uint8_t>(Pick(256));
    }
    ByteBuffer Piece() {
        const auto station = static_cast<std::uint8_t>(Pick(3));
        ByteBuffer body;
        switch (Pick(7)) {
            case 0: {  // noise
                const std::size_t n = 1 + Pick(3);
                for (std::size_t i = 0; i < n; ++i) {
                    body.push_back(Byte());
                }
                return body;
            }
            case 1: {  // a read reply of one or two registers
                const std::size_t quantity = 1 + Pick(2);
                body = {station, 0x03, static_cast<std::uint8_t>(2 * quantity)};
                for (std::size_t i = 0; i < 2 * quantity; ++i) {
                    body.push_back(Byte());
                }
                break;
            }
            case 2:  // a read request, as an adapter echoes it
                body = {station, 0x03, 0x00, Byte(), 0x00, static_cast<std::uint8_t>(1 + Pick(2))};
                break;
            case 3:  // a write request or its reply
                body = {station, 0x06, 0x00, static_cast<std::uint8_t>(4 + Pick(2))};
                body.push_back(Pick(2) == 0 ? 0xFF : 0x00);
                body.push_back(Pick(2) == 0 ? 0xFB : 0x05);
                break;
            case 4:  // an exception to a read or a write
                body = {station, Pick(2) == 0 ? std::uint8_t{0x83} : std::uint8_t{0x86},
                        static_cast<std::uint8_t>(1 + Pick(4))};
                break;
            case 5:  // a reply of another function with a byte count
                body = {station, 0x04, 0x02, Byte(), Byte()};
                break;
            default: {  // anything with a good CRC
                const std::size_t n = 1 + Pick(6);
                for (std::size_t i = 0; i < n; ++i) {
                    body.push_back(Byte());
                }
                break;
            }
        }
        ByteBuffer frame = WithReferenceCrc(body);
        if (Pick(6) == 0) {
            frame[Pick(frame.size())] ^= static_cast<std::uint8_t>(1U << Pick(8));
        }
        if (Pick(8) == 0) {
            frame.resize(Pick(frame.size()));
        }
        return frame;
    }

    std::mt19937 rng_;
};

constexpr int kRandomBursts = 4000;

}  // namespace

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
    // CRC by python3 with the bitwise algorithm of tests/support/bitwise_crc.h.
    QTest::newRow("reply length, byte count of two registers")
        << temp1 << Bytes("01 03 04 00 EB 18 0A") << int(K::None) << 0 << 0;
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
    // CRC by python3 with the bitwise algorithm of tests/support/bitwise_crc.h.
    QTest::newRow("byte count") << temp1 << Bytes("01 03 04 00 EB 18 0A")
                                << "byte count 04, expected 02";
    QTest::newRow("bad CRC") << temp1 << Bytes("010302 00EB F80C") << "bad CRC";
    const ByteBuffer echo = device::EncodeRequest(temp1);
    QTest::newRow("echo alone") << temp1 << echo << "an echo of the request";
    ByteBuffer echoThenGarbled = echo;
    const ByteBuffer garbled = Bytes("010302 00EB F80C");
    echoThenGarbled.insert(echoThenGarbled.end(), garbled.begin(), garbled.end());
    QTest::newRow("echo, then a garbled reply") << temp1 << echoThenGarbled << "bad CRC";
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

// Fixed-seed random bursts: FindReply finds what trying every offset and layout with the
// bitwise CRC finds, from the start and from a random offset, for reads of one and two
// registers, writes, and requests to the broadcast station.
void TestModbus::findReplyMatchesReference() {
    const std::array requests{
        device::ReadRequest(1, device::kRegTemperature),
        device::ReadRequest(1, device::kRegTemperature, 2),
        device::ReadRequest(0, device::kRegTemperature),
        device::ReadRequest(2, device::kRegHumidity),
        device::WriteRequest(1, device::kRegTempOffset, 0xFFFB),
        device::WriteRequest(0, device::kRegHumOffset, 5),
        device::WriteRequest(2, device::kRegTempOffset, 5),
    };
    BurstMaker maker(20240611U);
    std::array<int, 4> seen{};  // bursts found to hold each kind of reply
    for (int n = 0; n < kRandomBursts; ++n) {
        const ByteBuffer burst = maker.Next();
        for (const device::Request& request : requests) {
            for (const std::size_t from : {std::size_t{0}, maker.Pick(burst.size() + 2)}) {
                const device::Reply found = device::FindReply(burst, request, from);
                const QString got = Show(found);
                const QString want = Show(ReferenceReply(burst, request, from));
                QVERIFY2(got == want, qPrintable(QStringLiteral("%1 from %2, request %3: %4, "
                                                                "expected %5")
                                                     .arg(HexOf(burst))
                                                     .arg(from)
                                                     .arg(HexOf(device::EncodeRequest(request)))
                                                     .arg(got, want)));
                ++seen[static_cast<std::size_t>(found.kind)];
            }
        }
    }
    // The bursts hold every kind of answer, and bursts that hold none.
    for (const int count : seen) {
        QVERIFY(count > 0);
    }
}

// Fixed-seed random bursts: FindFrame finds a stretch whose CRC holds at the first offset
// where one of the layout lengths holds, and nothing when there is none.
void TestModbus::findFrameMatchesReference() {
    BurstMaker maker(20240612U);
    for (int n = 0; n < kRandomBursts; ++n) {
        const ByteBuffer burst = maker.Next();
        const std::size_t from = n % 2 == 0 ? 0 : maker.Pick(burst.size() + 2);
        const std::optional<device::FrameSpan> found = device::FindFrame(burst, from);
        const std::optional<std::size_t> want = ReferenceFrameOffset(burst, from);
        const QString context = HexOf(burst) + QStringLiteral(" from ") + QString::number(from);
        QVERIFY2(found.has_value() == want.has_value(), qPrintable(context));
        if (!found) {
            continue;
        }
        QVERIFY2(found->offset == *want, qPrintable(context));
        const std::vector<std::size_t> lengths = LayoutLengths(burst, found->offset);
        QVERIFY2(std::find(lengths.begin(), lengths.end(), found->length) != lengths.end(),
                 qPrintable(context));
        QVERIFY2(ReferenceHolds(std::span(burst).subspan(found->offset, found->length)),
                 qPrintable(context));
    }
}

// Columns: the burst that came for a read of temperature from station 1; where the reply
// starts (-1: none); why there is none (empty: not asked).
void TestModbus::longBursts_data() {
    QTest::addColumn<ByteBuffer>("burst");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("why");
    constexpr std::size_t kLong = 20'480;
    const ByteBuffer ones(kLong, 0xFF);
    const ByteBuffer zeros(kLong, 0x00);
    const ByteBuffer echo = Bytes("01 03 00 00 00 01 84 0A");  // documented request
    const ByteBuffer reply = Bytes("01 03 02 00 EB F8 0B");    // documented reply, 23.5
    auto cat = [](ByteBuffer a, const ByteBuffer& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    QTest::newRow("FF") << ones << -1 << "bad CRC";
    QTest::newRow("00") << zeros << -1 << "bad CRC";
    QTest::newRow("echo, then FF") << cat(echo, ones) << -1 << "bad CRC";
    QTest::newRow("FF, then the reply") << cat(ones, reply) << int(kLong) << "";
    QTest::newRow("00, then the reply") << cat(zeros, reply) << int(kLong) << "";
}

void TestModbus::longBursts() {
    QFETCH(ByteBuffer, burst);
    QFETCH(int, offset);
    QFETCH(QString, why);
    const auto request = device::ReadRequest(1, device::kRegTemperature);
    const device::Reply reply = device::FindReply(burst, request);
    if (offset < 0) {
        QCOMPARE(int(reply.kind), int(device::ReplyKind::None));
    } else {
        QCOMPARE(int(reply.kind), int(device::ReplyKind::Values));
        QCOMPARE(int(reply.offset), offset);
        QCOMPARE(int(reply.values.front()), 235);
    }
    if (!why.isEmpty()) {
        QCOMPARE(QString::fromStdString(device::ExplainMismatch(burst, request)), why);
    }
    if (why == QStringLiteral("bad CRC")) {
        QCOMPARE(int(device::ClassifyMismatch(burst, request)), int(device::MismatchKind::BadCrc));
    }
    const std::optional<device::FrameSpan> frame = device::FindFrame(burst);
    const std::optional<std::size_t> want = ReferenceFrameOffset(burst, 0);
    QCOMPARE(frame.has_value(), want.has_value());
    if (frame) {
        QCOMPARE(frame->offset, *want);
    }
}

// Columns: a burst of two frames from another station than the request's (station 1); the
// first frame's length; the second's; why neither answers a read of temperature. CRCs by
// python3 with the bitwise algorithm of tests/support/bitwise_crc.h.
void TestModbus::twoFrames_data() {
    QTest::addColumn<ByteBuffer>("burst");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("why");
    QTest::newRow("two read replies") << Bytes("02 03 02 00 EB BC 0B  02 03 02 01 00 FD D4") << 7
                                      << 7 << "reply from station 2, expected station 1";
    QTest::newRow("a write reply and an exception")
        << Bytes("03 06 00 04 FF FB C9 9A  03 86 02 62 61") << 8 << 5
        << "reply from station 3, expected station 1";
}

void TestModbus::twoFrames() {
    QFETCH(ByteBuffer, burst);
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(QString, why);
    const std::optional<device::FrameSpan> one = device::FindFrame(burst);
    QVERIFY(one);
    QCOMPARE(int(one->offset), 0);
    QCOMPARE(int(one->length), first);
    const std::optional<device::FrameSpan> two = device::FindFrame(burst, one->length);
    QVERIFY(two);
    QCOMPARE(int(two->offset), first);
    QCOMPARE(int(two->length), second);
    QVERIFY(!device::FindFrame(burst, two->offset + two->length));
    const auto request = device::ReadRequest(1, device::kRegTemperature);
    QCOMPARE(int(device::FindReply(burst, request).kind), int(device::ReplyKind::None));
    QCOMPARE(QString::fromStdString(device::ExplainMismatch(burst, request)), why);
}

// Columns: the bytes before the frame; the frame's byte count; the quantity of a read from
// station 1 it answers (0: none). The frames (station 1, function 03, byte count, bytes
// 00 01 02 ...) get their CRC from the bitwise reference; the CRC of the echoed request was
// computed by python3 with the same algorithm.
void TestModbus::longestFrames_data() {
    QTest::addColumn<ByteBuffer>("before");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("quantity");
    QTest::newRow("125 registers, after the echo")
        << Bytes("01 03 00 00 00 7D 85 EB") << 250 << 125;
    QTest::newRow("byte count FF, after noise") << Bytes("FF 00 7E") << 255 << 0;
    QTest::newRow("byte count FF, alone") << ByteBuffer{} << 255 << 0;
}

void TestModbus::longestFrames() {
    QFETCH(ByteBuffer, before);
    QFETCH(int, count);
    QFETCH(int, quantity);
    ByteBuffer body{0x01, 0x03, static_cast<std::uint8_t>(count)};
    for (int i = 0; i < count; ++i) {
        body.push_back(static_cast<std::uint8_t>(i));
    }
    const ByteBuffer frame = WithReferenceCrc(body);
    ByteBuffer burst = before;
    burst.insert(burst.end(), frame.begin(), frame.end());
    // The frame follows whatever frames stand before it.
    std::optional<device::FrameSpan> found = device::FindFrame(burst);
    while (found && found->offset < before.size()) {
        found = device::FindFrame(burst, found->offset + found->length);
    }
    QVERIFY(found);
    QCOMPARE(found->offset, before.size());
    QCOMPARE(found->length, frame.size());
    if (quantity == 0) {
        return;
    }
    const auto request = device::ReadRequest(1, device::kRegTemperature, std::uint16_t(quantity));
    const device::Reply reply = device::FindReply(burst, request);
    QCOMPARE(int(reply.kind), int(device::ReplyKind::Values));
    QCOMPARE(reply.offset, before.size());
    QCOMPARE(reply.length, frame.size());
    QCOMPARE(int(reply.values.size()), quantity);
    QCOMPARE(reply.values.back(), std::uint16_t((count - 2) << 8 | (count - 1)));
}

QTEST_GUILESS_MAIN(TestModbus)
#include "tst_modbus.moc"
