// Frame codec: hex text both ways, the decimal list reader, the signed register value, and
// CRC-16/MODBUS against frames produced outside this code.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "bitwise_crc.h"
#include "byte_text.h"
#include "frame_codec.h"

namespace {

using tvm::ByteBuffer;
using tvm::test::BitwiseCrc;
using tvm::test::ToBuffer;
namespace codec = tvm::codec;

// Hex text such as "01 03 00 00" as bytes, read by Qt rather than by the code under test.
QByteArray Hex(const char* text) {
    return QByteArray::fromHex(text);
}

}  // namespace

class TestFrameCodec : public QObject {
    Q_OBJECT

private slots:
    void hexText_data();
    void hexText();
    void hexParse_data();
    void hexParse();
    void decimalList_data();
    void decimalList();
    void signedRegister_data();
    void signedRegister();
    void knownFrames_data();
    void knownFrames();
    void getCrc_data();
    void getCrc();
    void checkCrc_data();
    void checkCrc();
    void completeFrameRefusesBadText_data();
    void completeFrameRefusesBadText();
    void completeFrameLengthLimit();
    void randomFramesAndRoundTrips();
};

void TestFrameCodec::hexText_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("0 10 255") << Hex("00 0A FF") << "00 0A FF";
    QTest::newRow("single byte") << Hex("07") << "07";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("upper-case letters") << Hex("ab cd ef") << "AB CD EF";
    QByteArray every;
    for (int v = 0; v < 256; ++v) {
        every.append(static_cast<char>(v));
    }
    QTest::newRow("every byte value") << every << QString::fromLatin1(every.toHex(' ').toUpper());
}

void TestFrameCodec::hexText() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(codec::GetHEXString(ToBuffer(bytes))), text);
}

void TestFrameCodec::hexParse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray probe = Hex("00 03 00 00 00 05");
    QTest::newRow("request text") << "00 03 00 00 00 05"
                                  << " " << true << probe;
    QTest::newRow("spaces around") << "   00 03 00 00 00 05  "
                                   << " " << true << probe;
    QTest::newRow("lower case") << "0a ff 1b"
                                << " " << true << Hex("0A FF 1B");
    QTest::newRow("mixed case") << "Fe fE"
                                << " " << true << Hex("FE FE");
    QTest::newRow("one digit") << "7 A"
                               << " " << true << Hex("07 0A");
    QTest::newRow("leading zeros") << "000A 0000FF"
                                   << " " << true << Hex("0A FF");
    QTest::newRow("no delimiter: one piece") << "AB"
                                             << " " << true << Hex("AB");
    QTest::newRow("comma") << "01,02,FF"
                           << "," << true << Hex("01 02 FF");
    QTest::newRow("two-character delimiter") << "01, 02, FF"
                                             << ", " << true << Hex("01 02 FF");
    // Only the space is trimmed, and only the whole text, so with another delimiter a
    // space inside a piece is not hex.
    QTest::newRow("space inside a comma piece") << "01, 02"
                                                << "," << false << QByteArray();

    QTest::newRow("empty") << ""
                           << " " << false << QByteArray();
    QTest::newRow("only spaces") << "    "
                                 << " " << false << QByteArray();
    QTest::newRow("two delimiters side by side") << "00  03"
                                                 << " " << false << QByteArray();
    QTest::newRow("leading delimiter") << ",00"
                                       << "," << false << QByteArray();
    QTest::newRow("trailing delimiter") << "00,"
                                        << "," << false << QByteArray();
    QTest::newRow("above FF") << "00 100"
                              << " " << false << QByteArray();
    QTest::newRow("far above FF") << "FFFFFFFFFFFFFFFFFFFF"
                                  << " " << false << QByteArray();
    QTest::newRow("not hex") << "00 0G"
                             << " " << false << QByteArray();
    QTest::newRow("0x prefix") << "0x0A"
                               << " " << false << QByteArray();
    QTest::newRow("sign") << "+1 -1"
                          << " " << false << QByteArray();
    QTest::newRow("tab not trimmed") << "\t00 03"
                                     << " " << false << QByteArray();
    QTest::newRow("line break not trimmed") << "00 03\r\n"
                                            << " " << false << QByteArray();
    QTest::newRow("full-width digit") << QStringLiteral("0１") << " " << false << QByteArray();
    QTest::newRow("empty delimiter") << "00 03"
                                     << "" << false << QByteArray();
}

void TestFrameCodec::hexParse() {
    QFETCH(QString, text);
    QFETCH(QString, delimiter);
    QFETCH(bool, ok);
    QFETCH(QByteArray, bytes);

    const auto result = codec::GetByteArrForHexString(text.toStdString(), delimiter.toStdString());
    QCOMPARE(result.has_value(), ok);
    if (ok) {
        QCOMPARE(*result, ToBuffer(bytes));
    }
}

void TestFrameCodec::decimalList_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QList<int>>("values");

    QTest::newRow("baud list") << "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200"
                               << true << QList<int>{300,   600,   1200,  2400,  4800,  9600,
                                                     19200, 38400, 56000, 57600, 115200};
    QTest::newRow("one value") << "0" << true << QList<int>{0};
    QTest::newRow("signs and spaces") << " -5 , +7,42 " << true << QList<int>{-5, 7, 42};
    QTest::newRow("32-bit limits")
        << "2147483647,-2147483648" << true << QList<int>{2147483647, -2147483647 - 1};

    QTest::newRow("empty") << "" << false << QList<int>{};
    QTest::newRow("empty piece") << "1,,2" << false << QList<int>{};
    QTest::newRow("trailing comma") << "1," << false << QList<int>{};
    QTest::newRow("only spaces in a piece") << "1,  ,2" << false << QList<int>{};
    QTest::newRow("above 32 bits") << "2147483648" << false << QList<int>{};
    QTest::newRow("below 32 bits") << "-2147483649" << false << QList<int>{};
    QTest::newRow("letters after digits") << "300,12a" << false << QList<int>{};
    QTest::newRow("hex") << "0x10" << false << QList<int>{};
    QTest::newRow("fraction") << "1.5" << false << QList<int>{};
    QTest::newRow("two signs") << "+-5" << false << QList<int>{};
    QTest::newRow("two plus signs") << "++5" << false << QList<int>{};
    QTest::newRow("minus then plus") << "-+5" << false << QList<int>{};
    QTest::newRow("sign apart from digits") << "- 5" << false << QList<int>{};
    QTest::newRow("sign alone") << "1,-" << false << QList<int>{};
    QTest::newRow("space inside") << "1 2" << false << QList<int>{};
    QTest::newRow("tab") << "\t1" << false << QList<int>{};
}

void TestFrameCodec::decimalList() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QList<int>, values);

    const auto result = codec::initArr_Long(text.toStdString());
    QCOMPARE(result.has_value(), ok);
    if (ok) {
        QCOMPARE(QList<int>(result->begin(), result->end()), values);
    }
}

void TestFrameCodec::signedRegister_data() {
    QTest::addColumn<int>("high");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("value");

    QTest::newRow("FF FF") << 0xFF << 0xFF << -1;
    QTest::newRow("80 00") << 0x80 << 0x00 << -32768;
    QTest::newRow("7F FF") << 0x7F << 0xFF << 32767;
    QTest::newRow("00 FA") << 0x00 << 0xFA << 250;
    QTest::newRow("00 00") << 0x00 << 0x00 << 0;
    QTest::newRow("FF FB") << 0xFF << 0xFB << -5;
    QTest::newRow("80 01") << 0x80 << 0x01 << -32767;
    QTest::newRow("high byte weighs 256") << 0x01 << 0x00 << 256;
}

void TestFrameCodec::signedRegister() {
    QFETCH(int, high);
    QFETCH(int, low);
    QFETCH(int, value);

    float nums = 12345.5F;
    codec::byte_to_Integer(nums, static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low));
    QCOMPARE(nums, static_cast<float>(value));
}

// Complete frames, trailer included, whose CRC was computed elsewhere. Each row is checked
// four ways: GetCRC over the body, CheckCRC over the frame, CompleteFrame of the body's hex
// text, and the table-driven register.
void TestFrameCodec::knownFrames_data() {
    QTest::addColumn<QByteArray>("frame");

    // From the module's protocol documentation: the requests the console sends and a reply.
    QTest::newRow("doc: read temperature, station 1") << Hex("01 03 00 00 00 01 84 0A");
    QTest::newRow("doc: read temperature, station 0") << Hex("00 03 00 00 00 01 85 DB");
    QTest::newRow("doc: detection probe") << Hex("00 03 00 00 00 05 84 18");
    QTest::newRow("doc: temperature offset -0.5") << Hex("01 06 00 04 FF FB C8 78");
    QTest::newRow("doc: device address 5") << Hex("01 06 00 01 00 05 18 09");
    QTest::newRow("doc: reply 23.5") << Hex("01 03 02 00 EB F8 0B");

    // Written by Debian's mbpoll 1.0-0 (libmodbus) to one end of a pseudo-terminal pair
    // made by `socat pty,raw,echo=0 pty,raw,echo=0`, captured on the other end. Command line
    // per row, with /dev/pts/N the first end.
    // mbpoll -m rtu -b 9600 -P none -a 17 -t 3 -r 1 -c 2 -0 -1 -o 0.2 /dev/pts/N
    QTest::newRow("mbpoll: input registers, slave 17") << Hex("11 04 00 01 00 02 22 9B");
    // mbpoll -m rtu -b 9600 -P none -a 247 -t 4 -r 1000 -c 10 -1 -o 0.2 /dev/pts/N
    QTest::newRow("mbpoll: holding registers, slave 247") << Hex("F7 03 03 E7 00 0A 61 28");
    // mbpoll -m rtu -b 19200 -P even -a 42 -t 3 -r 100 -c 125 -1 -o 0.2 /dev/pts/N
    QTest::newRow("mbpoll: 125 input registers, slave 42") << Hex("2A 04 00 63 00 7D C6 2E");
    // mbpoll -m rtu -b 9600 -P none -a 200 -t 4 -r 65536 -c 1 -1 -o 0.2 /dev/pts/N
    QTest::newRow("mbpoll: last register, slave 200") << Hex("C8 03 FF FF 00 01 95 B7");
    // mbpoll -m rtu -b 9600 -P none -a 5 -t 4 -r 3 -0 -1 -o 0.2 /dev/pts/N 1234
    QTest::newRow("mbpoll: write 1234, slave 5") << Hex("05 06 00 03 04 D2 FA D3");
    // mbpoll -m rtu -b 9600 -P none -a 9 -t 4 -r 2 -1 -o 0.2 /dev/pts/N 65535
    QTest::newRow("mbpoll: write 65535, slave 9") << Hex("09 06 00 01 FF FF D8 F2");
    // mbpoll -m rtu -b 9600 -P none -a 1 -t 4 -r 5 -0 -1 -o 0.2 /dev/pts/N 65531
    QTest::newRow("mbpoll: write 65531, slave 1") << Hex("01 06 00 05 FF FB 99 B8");
    // mbpoll -m rtu -b 9600 -P none -a 3 -t 4 -r 10 -0 -1 -o 0.2 /dev/pts/N 1 2 3
    QTest::newRow("mbpoll: write multiple, slave 3")
        << Hex("03 10 00 0A 00 03 06 00 01 00 02 00 03 1D E3");
}

void TestFrameCodec::knownFrames() {
    QFETCH(QByteArray, frame);
    const ByteBuffer wire = ToBuffer(frame);
    const auto n = static_cast<std::int16_t>(wire.size() - 2);

    std::uint8_t crcL = 0;
    std::uint8_t crcH = 0;
    QVERIFY(codec::GetCRC(wire, n, crcL, crcH));
    QCOMPARE(crcL, wire[wire.size() - 2]);
    QCOMPARE(crcH, wire[wire.size() - 1]);

    QVERIFY(codec::CheckCRC(wire, static_cast<std::int16_t>(wire.size())));

    const ByteBuffer body(wire.begin(), wire.end() - 2);
    const auto completed = codec::CompleteFrame(codec::GetHEXString(body));
    QVERIFY(completed.has_value());
    QCOMPARE(*completed, wire);

    QCOMPARE(codec::Crc16Modbus(body.data(), body.size()), std::uint16_t(crcL | (crcH << 8)));
}

void TestFrameCodec::getCrc_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("nums");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("crcL");
    QTest::addColumn<int>("crcH");

    // Check value of CRC-16/MODBUS over "123456789", and the one-byte CRCs, as given by
    // Debian's python3-crcmod 1.7, crcmod.predefined.mkCrcFun('modbus').
    QTest::newRow("123456789") << QByteArray("123456789") << 9 << true << 0x37 << 0x4B;
    QTest::newRow("one byte 01") << Hex("01") << 1 << true << 0x7E << 0x80;
    QTest::newRow("one byte FF") << Hex("FF") << 1 << true << 0xFF << 0x00;

    QTest::newRow("Nums 0") << Hex("01 03") << 0 << true << 0xFF << 0xFF;
    QTest::newRow("Nums 0, empty buffer") << QByteArray() << 0 << true << 0xFF << 0xFF;
    QTest::newRow("Nums negative") << Hex("01 03") << -1 << true << 0xFF << 0xFF;
    QTest::newRow("Nums -32768") << Hex("01") << -32768 << true << 0xFF << 0xFF;
    QTest::newRow("prefix of a longer buffer")
        << Hex("01 03 00 00 00 01 55 AA 55") << 6 << true << 0x84 << 0x0A;
    QTest::newRow("Nums one beyond") << Hex("01 03 00 00 00 01") << 7 << false << 0 << 0;
    QTest::newRow("Nums beyond an empty buffer") << QByteArray() << 1 << false << 0 << 0;
    QTest::newRow("Nums 32767") << Hex("01 03") << 32767 << false << 0 << 0;
}

void TestFrameCodec::getCrc() {
    QFETCH(QByteArray, data);
    QFETCH(int, nums);
    QFETCH(bool, ok);
    QFETCH(int, crcL);
    QFETCH(int, crcH);

    // Sentinels show that a refused call leaves the out-parameters alone.
    std::uint8_t outL = 0x5A;
    std::uint8_t outH = 0xA5;
    QCOMPARE(codec::GetCRC(ToBuffer(data), static_cast<std::int16_t>(nums), outL, outH), ok);
    if (ok) {
        QCOMPARE(int(outL), crcL);
        QCOMPARE(int(outH), crcH);
    } else {
        QCOMPARE(int(outL), 0x5A);
        QCOMPARE(int(outH), 0xA5);
    }
}

void TestFrameCodec::checkCrc_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("nums");
    QTest::addColumn<bool>("expected");

    const QByteArray reply = Hex("01 03 02 00 EB F8 0B");
    QTest::newRow("reply") << reply << 7 << true;
    QTest::newRow("bytes beyond Nums ignored") << reply + Hex("13 37") << 7 << true;
    QTest::newRow("Nums takes a stray byte") << reply + Hex("13") << 8 << false;
    QTest::newRow("Nums one short") << reply << 6 << false;
    QTest::newRow("trailer high byte first") << Hex("01 03 02 00 EB 0B F8") << 7 << false;
    QTest::newRow("Nums beyond the buffer") << reply << 8 << false;
    QTest::newRow("Nums 32767") << reply << 32767 << false;
    QTest::newRow("Nums negative") << reply << -1 << false;

    // The CRC of no bytes is FF FF, so without the length rule these would pass.
    QTest::newRow("Nums 0") << Hex("FF FF FF") << 0 << false;
    QTest::newRow("Nums 1") << Hex("FF FF FF") << 1 << false;
    QTest::newRow("Nums 2") << Hex("FF FF FF") << 2 << false;
    QTest::newRow("Nums 2, empty buffer") << QByteArray() << 2 << false;

    // One byte and its CRC (python3-crcmod, as above).
    QTest::newRow("Nums 3") << Hex("01 7E 80") << 3 << true;
    QTest::newRow("Nums 3, wrong low byte") << Hex("01 7F 80") << 3 << false;
    QTest::newRow("Nums 3, wrong high byte") << Hex("01 7E 81") << 3 << false;
    QTest::newRow("Nums 3 of a longer buffer") << Hex("FF FF 00 99") << 3 << true;
}

void TestFrameCodec::checkCrc() {
    QFETCH(QByteArray, data);
    QFETCH(int, nums);
    QFETCH(bool, expected);
    QCOMPARE(codec::CheckCRC(ToBuffer(data), static_cast<std::int16_t>(nums)), expected);
}

void TestFrameCodec::completeFrameRefusesBadText_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("only spaces") << "   ";
    QTest::newRow("empty piece") << "01  03";
    QTest::newRow("above FF") << "01 103";
    QTest::newRow("not hex") << "01 0x";
}

void TestFrameCodec::completeFrameRefusesBadText() {
    QFETCH(QString, text);
    QVERIFY(!codec::CompleteFrame(text.toStdString()).has_value());
}

// A completed frame's length must fit CheckCRC's signed 16-bit Nums: 32765 request bytes
// give a 32767-byte frame; one more is refused.
void TestFrameCodec::completeFrameLengthLimit() {
    auto requestText = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += i == 0 ? "A5" : " A5";
        }
        return text;
    };

    const auto longest = codec::CompleteFrame(requestText(32765));
    QVERIFY(longest.has_value());
    QCOMPARE(longest->size(), std::size_t{32767});
    QVERIFY(codec::CheckCRC(*longest, 32767));

    QVERIFY(!codec::CompleteFrame(requestText(32766)).has_value());
}

// Fixed-seed random buffers: hex text round trips in both cases of letters; the completed
// frame keeps the request bytes, carries the bitwise CRC and passes CheckCRC; changing any
// one byte of it, trailer included, makes CheckCRC fail.
void TestFrameCodec::randomFramesAndRoundTrips() {
    std::mt19937 rng(20240917U);
    std::uniform_int_distribution<int> byteDist(0, 255);
    std::uniform_int_distribution<int> deltaDist(1, 255);
    std::uniform_int_distribution<int> shortLen(1, 40);
    std::uniform_int_distribution<int> longLen(41, 600);

    for (int round = 0; round < 3000; ++round) {
        const int n = round % 20 == 0 ? longLen(rng) : shortLen(rng);
        ByteBuffer request(static_cast<std::size_t>(n));
        for (auto& b : request) {
            b = static_cast<std::uint8_t>(byteDist(rng));
        }

        const std::string text = codec::GetHEXString(request);
        QCOMPARE(text.size(), request.size() * 3 - 1);
        const auto parsed = codec::GetByteArrForHexString(text, " ");
        QVERIFY(parsed.has_value());
        QCOMPARE(*parsed, request);
        const auto parsedLower = codec::GetByteArrForHexString(
            QString::fromStdString(text).toLower().toStdString(), " ");
        QVERIFY(parsedLower.has_value());
        QCOMPARE(*parsedLower, request);

        const auto frame = codec::CompleteFrame(text);
        QVERIFY(frame.has_value());
        QCOMPARE(frame->size(), request.size() + 2);
        QVERIFY(std::equal(request.begin(), request.end(), frame->begin()));
        const std::uint16_t crc = BitwiseCrc(request);
        QCOMPARE((*frame)[request.size()], std::uint8_t(crc & 0xFFU));
        QCOMPARE((*frame)[request.size() + 1], std::uint8_t(crc >> 8));
        QCOMPARE(codec::Crc16Modbus(request.data(), request.size()), crc);

        const auto frameLen = static_cast<std::int16_t>(frame->size());
        QVERIFY(codec::CheckCRC(*frame, frameLen));
        ByteBuffer damaged = *frame;
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            const auto original = damaged[i];
            damaged[i] = static_cast<std::uint8_t>(original ^ deltaDist(rng));
            if (codec::CheckCRC(damaged, frameLen)) {
                QFAIL(qPrintable(QStringLiteral("round %1: change at %2 of %3 went unnoticed")
                                     .arg(round)
                                     .arg(i)
                                     .arg(damaged.size())));
            }
            damaged[i] = original;
        }
    }
}

QTEST_GUILESS_MAIN(TestFrameCodec)
#include "tst_frame_codec.moc"
