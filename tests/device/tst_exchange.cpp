// The exchange engine: what the line is known to do with our own bytes, one request fed the
// bursts that come for it up to its outcome, the outcome of a read of a measured register, the
// guard against late replies, and the texts the window and the tool show.
#include "byte_text.h"
#include "reply_rules.h"
#include "registers.h"

#include <QtTest>

#include <optional>

using tvm::ByteBuffer;
using tvm::test::Bytes;
namespace device = tvm::device;

Q_DECLARE_METATYPE(device::Request)

class TestExchange : public QObject {
    Q_OBJECT

private slots:
    void lineEcho_data();
    void lineEcho();
    void lineEchoForgets();
    void pendingRequest_data();
    void pendingRequest();
    void outcomeOf_data();
    void outcomeOf();
    void lateGuardHolds_data();
    void lateGuardHolds();
    void lateGuardHeard_data();
    void lateGuardHeard();
    void lateGuardClear();
    void lateGuardOnALineThatNeverFallsQuiet();
    void lateGuardWaitsForEveryCopy();
    void texts_data();
    void texts();
};

namespace {

// What the line is known to do before the request: the mode, and for Auto what it learned.
enum class Line { Unknown, Echoes, Quiet, LearnedEchoes, LearnedQuiet };

device::LineEcho MakeLine(Line line) {
    switch (line) {
        case Line::Echoes:
            return device::LineEcho(device::EchoMode::On);
        case Line::Quiet:
            return device::LineEcho(device::EchoMode::Off);
        case Line::Unknown:
        case Line::LearnedEchoes:
        case Line::LearnedQuiet:
            break;
    }
    device::LineEcho echo(device::EchoMode::Auto);
    if (line != Line::Unknown) {
        echo.Learn(line == Line::LearnedEchoes);
    }
    return echo;
}

// Echoes() as a number: -1 unknown, 0 no, 1 yes; kAnyEcho where a row does not ask.
int EchoesOf(const device::LineEcho& echo) {
    const std::optional<bool> echoes = echo.Echoes();
    return echoes ? int(*echoes) : -1;
}
constexpr int kAnyEcho = 2;

ByteBuffer Cat(ByteBuffer a, const ByteBuffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Columns: the mode; what Learn is told (-1: nothing); Echoes() then.
void TestExchange::lineEcho_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("learn");
    QTest::addColumn<int>("echoes");
    using M = device::EchoMode;
    QTest::newRow("auto, nothing learned") << int(M::Auto) << -1 << -1;
    QTest::newRow("auto learns an echo") << int(M::Auto) << 1 << 1;
    QTest::newRow("auto learns no echo") << int(M::Auto) << 0 << 0;
    QTest::newRow("on") << int(M::On) << -1 << 1;
    QTest::newRow("on keeps to itself") << int(M::On) << 0 << 1;
    QTest::newRow("off") << int(M::Off) << -1 << 0;
    QTest::newRow("off keeps to itself") << int(M::Off) << 1 << 0;
}

void TestExchange::lineEcho() {
    QFETCH(int, mode);
    QFETCH(int, learn);
    QFETCH(int, echoes);
    device::LineEcho echo(static_cast<device::EchoMode>(mode));
    if (learn >= 0) {
        echo.Learn(learn == 1);
    }
    QCOMPARE(int(echo.Mode()), mode);
    QCOMPARE(EchoesOf(echo), echoes);
}

void TestExchange::lineEchoForgets() {
    device::LineEcho echo;
    QCOMPARE(int(echo.Mode()), int(device::EchoMode::Auto));
    echo.Learn(true);
    echo.Learn(false);
    QCOMPARE(EchoesOf(echo), 0);  // the latest answer counts
    echo.Forget();
    QCOMPARE(EchoesOf(echo), -1);
    QCOMPARE(int(echo.Mode()), int(device::EchoMode::Auto));
    echo.Learn(true);
    echo.SetMode(device::EchoMode::Auto);  // the same mode again still forgets
    QCOMPARE(EchoesOf(echo), -1);
    echo.Learn(true);
    echo.SetMode(device::EchoMode::Off);
    QCOMPARE(EchoesOf(echo), 0);
    echo.SetMode(device::EchoMode::Auto);
    QCOMPARE(EchoesOf(echo), -1);
    device::LineEcho on(device::EchoMode::On);
    on.Forget();
    QCOMPARE(EchoesOf(on), 1);
}

// Columns: the request; the line before it; the bursts fed, one by one; the verdict after
// each; where the frame of the last verdict starts (-1 for Waiting); the outcome (the answer's,
// or GiveUp's when the last verdict is Waiting or Provisional); its first value or exception
// code; its why; its mismatch kind (Mismatch only); Echoes() afterwards.
//
// Frames: the read request "01 03 00 00 00 01 84 0A", its reply "01 03 02 00 EB F8 0B" (23.5),
// the exception "01 83 02 C0 F1" and the write "01 06 00 04 FF FB C8 78" are quoted in the
// module's protocol documentation; the CRCs of the others were computed by python3 with the
// bitwise algorithm of tests/support/bitwise_crc.h.
void TestExchange::pendingRequest_data() {
    QTest::addColumn<device::Request>("request");
    QTest::addColumn<int>("line");
    QTest::addColumn<QList<ByteBuffer>>("bursts");
    QTest::addColumn<QList<int>>("verdicts");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("first");
    QTest::addColumn<QString>("why");
    QTest::addColumn<int>("mismatch");
    QTest::addColumn<int>("echoes");
    using V = device::Verdict;
    using O = device::OutcomeKind;
    using MK = device::MismatchKind;
    const auto read = device::ReadRequest(1, device::kRegTemperature);
    const ByteBuffer readCopy = Bytes("01 03 00 00 00 01 84 0A");
    const ByteBuffer reply = Bytes("01 03 02 00 EB F8 0B");
    const ByteBuffer readRefused = Bytes("01 83 02 C0 F1");
    const ByteBuffer otherStation = Bytes("02 03 02 00 EB BC 0B");
    const auto write = device::WriteRequest(1, device::kRegTempOffset, 0xFFFB);
    const ByteBuffer writeCopy = Bytes("01 06 00 04 FF FB C8 78");
    const ByteBuffer writeRefused = Bytes("01 86 03 02 61");
    const int none = int(MK::BadCrc);
    const QString fromStation2 = QStringLiteral("reply from station 2, expected station 1");

    // Reads: the reply is found behind an echo; what came before it teaches the line.
    QTest::newRow("read answered without echo")
        << read << int(Line::Unknown) << QList{reply} << QList{int(V::Answered)} << 0
        << int(O::Value) << 235 << "" << none << 0;
    QTest::newRow("read: echo and reply in one burst")
        << read << int(Line::Unknown) << QList{Cat(readCopy, reply)} << QList{int(V::Answered)} << 8
        << int(O::Value) << 235 << "" << none << 1;
    QTest::newRow("read: echo, reply in a later burst")
        << read << int(Line::Unknown) << QList{readCopy, reply}
        << QList{int(V::Waiting), int(V::Answered)} << 0 << int(O::Value) << 235 << "" << none << 1;
    QTest::newRow("read: exception after the echo")
        << read << int(Line::Echoes) << QList{Cat(readCopy, readRefused)} << QList{int(V::Refused)}
        << 8 << int(O::Exception) << 2 << "" << none << 1;
    QTest::newRow("read: nothing came")
        << read << int(Line::Unknown) << QList<ByteBuffer>{} << QList<int>{} << -1
        << int(O::NoReply) << -1 << "" << none << -1;

    // Reads given up with bytes that did not answer: the last burst but our echo tells why.
    QTest::newRow("read: another station, given up")
        << read << int(Line::Unknown) << QList{otherStation} << QList{int(V::Waiting)} << -1
        << int(O::Mismatch) << -1 << fromStation2 << int(MK::OtherStation) << -1;
    // Our own read request coming back can never be its reply (a read reply carries a byte
    // count): the line echoes, with or without a reply behind it.
    QTest::newRow("read: echo and another station, given up")
        << read << int(Line::Unknown) << QList{Cat(readCopy, otherStation)}
        << QList{int(V::Waiting)} << -1 << int(O::Mismatch) << -1 << fromStation2
        << int(MK::OtherStation) << 1;
    QTest::newRow("read: another station, then the echo alone")
        << read << int(Line::Unknown) << QList{otherStation, readCopy}
        << QList{int(V::Waiting), int(V::Waiting)} << -1 << int(O::Mismatch) << -1 << fromStation2
        << int(MK::OtherStation) << 1;
    QTest::newRow("read: the echo alone, given up")
        << read << int(Line::Unknown) << QList{readCopy} << QList{int(V::Waiting)} << -1
        << int(O::NoReply) << -1 << "" << none << 1;
    QTest::newRow("read: the echo alone on a line learned quiet")
        << read << int(Line::LearnedQuiet) << QList{readCopy} << QList{int(V::Waiting)} << -1
        << int(O::NoReply) << -1 << "" << none << 1;
    QTest::newRow("read: garbled reply, given up")
        << read << int(Line::Unknown) << QList{Bytes("01 03 02 00 EB F8 0C")}
        << QList{int(V::Waiting)} << -1 << int(O::Mismatch) << -1 << "bad CRC" << int(MK::BadCrc)
        << -1;

    // Writes on a line that echoes: the first copy is the echo, the second the answer.
    QTest::newRow("write, echoing line: echo and reply in one burst")
        << write << int(Line::Echoes) << QList{Cat(writeCopy, writeCopy)} << QList{int(V::Answered)}
        << 8 << int(O::Written) << 0xFFFB << "" << none << 1;
    QTest::newRow("write, echoing line: echo, the copy in a later burst")
        << write << int(Line::LearnedEchoes) << QList{writeCopy, writeCopy}
        << QList{int(V::Waiting), int(V::Answered)} << 0 << int(O::Written) << 0xFFFB << "" << none
        << 1;
    QTest::newRow("write, echoing line: echo alone, given up")
        << write << int(Line::Echoes) << QList{writeCopy} << QList{int(V::Waiting)} << -1
        << int(O::NoReply) << -1 << "" << none << 1;
    QTest::newRow("write, echoing line: exception after the echo")
        << write << int(Line::Echoes) << QList{Cat(writeCopy, writeRefused)}
        << QList{int(V::Refused)} << 8 << int(O::Exception) << 3 << "" << none << 1;

    // Writes while the line's echo is unknown: one copy is provisional.
    QTest::newRow("write, echo unknown: one copy, given up")
        << write << int(Line::Unknown) << QList{writeCopy} << QList{int(V::Provisional)} << 0
        << int(O::Written) << 0xFFFB << "" << none << -1;
    QTest::newRow("write, echo unknown: two copies in one burst")
        << write << int(Line::Unknown) << QList{Cat(writeCopy, writeCopy)}
        << QList{int(V::Answered)} << 8 << int(O::Written) << 0xFFFB << "" << none << 1;
    QTest::newRow("write, echo unknown: the second copy in a later burst")
        << write << int(Line::Unknown) << QList{writeCopy, writeCopy}
        << QList{int(V::Provisional), int(V::Answered)} << 0 << int(O::Written) << 0xFFFB << ""
        << none << 1;
    QTest::newRow("write, echo unknown: exception after the echo")
        << write << int(Line::Unknown) << QList{Cat(writeCopy, writeRefused)}
        << QList{int(V::Refused)} << 8 << int(O::Exception) << 3 << "" << none << kAnyEcho;

    // Writes on a line that does not echo: the first copy answers.
    QTest::newRow("write, line without echo: one copy")
        << write << int(Line::Quiet) << QList{writeCopy} << QList{int(V::Answered)} << 0
        << int(O::Written) << 0xFFFB << "" << none << 0;
    QTest::newRow("write, line learned without echo: one copy")
        << write << int(Line::LearnedQuiet) << QList{writeCopy} << QList{int(V::Answered)} << 0
        << int(O::Written) << 0xFFFB << "" << none << 0;
}

void TestExchange::pendingRequest() {
    QFETCH(device::Request, request);
    QFETCH(int, line);
    QFETCH(QList<ByteBuffer>, bursts);
    QFETCH(QList<int>, verdicts);
    QFETCH(int, offset);
    QFETCH(int, outcome);
    QFETCH(int, first);
    QFETCH(QString, why);
    QFETCH(int, mismatch);
    QFETCH(int, echoes);
    QCOMPARE(bursts.size(), verdicts.size());
    device::LineEcho echo = MakeLine(static_cast<Line>(line));
    device::PendingRequest pending(request, echo);
    QCOMPARE(pending.Get(), request);
    device::Assessment last;
    for (qsizetype i = 0; i < bursts.size(); ++i) {
        // Looking changes nothing: twice the same, and the same as feeding.
        const device::Assessment looked = pending.Look(bursts[i]);
        QCOMPARE(int(pending.Look(bursts[i]).verdict), int(looked.verdict));
        last = pending.Feed(bursts[i]);
        QCOMPARE(int(last.verdict), verdicts[i]);
        QCOMPARE(int(looked.verdict), verdicts[i]);
    }
    if (last.verdict == device::Verdict::Waiting) {
        QCOMPARE(int(last.reply.kind), int(device::ReplyKind::None));
    } else {
        QCOMPARE(int(last.reply.offset), offset);
    }
    const bool answered =
        last.verdict == device::Verdict::Answered || last.verdict == device::Verdict::Refused;
    const device::Outcome o = answered ? device::OutcomeOf(request, last.reply) : pending.GiveUp();
    QCOMPARE(int(o.kind), outcome);
    QCOMPARE(o.request, request);
    if (o.kind == device::OutcomeKind::Exception) {
        QCOMPARE(int(o.exception), first);
    } else if (o.Answered()) {
        QVERIFY(!o.values.empty());
        QCOMPARE(int(o.values.front()), first);
    }
    QCOMPARE(QString::fromStdString(o.why), why);
    if (o.kind == device::OutcomeKind::Mismatch) {
        QCOMPARE(int(o.mismatch), mismatch);
    }
    if (echoes != kAnyEcho) {
        QCOMPARE(EchoesOf(echo), echoes);
    }
}

// Columns: the register read from station 1; the reply; the outcome's kind. The reply
// "01 03 02 00 EB F8 0B" is quoted in the module's protocol documentation; the CRC of
// "01 03 02 F8 00" (raw -2048) was computed by python3 with the bitwise algorithm of
// tests/support/bitwise_crc.h.
void TestExchange::outcomeOf_data() {
    QTest::addColumn<int>("reg");
    QTest::addColumn<ByteBuffer>("frame");
    QTest::addColumn<int>("kind");
    using O = device::OutcomeKind;
    const ByteBuffer sensorError = Bytes("01 03 02 F8 00 FB 84");
    QTest::newRow("temperature, sensor error")
        << int(device::kRegTemperature) << sensorError << int(O::SensorError);
    QTest::newRow("humidity, sensor error")
        << int(device::kRegHumidity) << sensorError << int(O::SensorError);
    QTest::newRow("temperature offset, the same raw")
        << int(device::kRegTempOffset) << sensorError << int(O::Value);
    QTest::newRow("register outside the table, the same raw")
        << 0x0050 << sensorError << int(O::Value);
    QTest::newRow("temperature, 23.5")
        << int(device::kRegTemperature) << Bytes("01 03 02 00 EB F8 0B") << int(O::Value);
}

void TestExchange::outcomeOf() {
    QFETCH(int, reg);
    QFETCH(ByteBuffer, frame);
    QFETCH(int, kind);
    const auto request = device::ReadRequest(1, static_cast<std::uint16_t>(reg));
    const device::Reply reply = device::FindReply(frame, request);
    QCOMPARE(int(reply.kind), int(device::ReplyKind::Values));
    const device::Outcome o = device::OutcomeOf(request, reply);
    QCOMPARE(int(o.kind), kind);
    QVERIFY(o.Answered());
    QCOMPARE(o.values, reply.values);
    if (o.kind == device::OutcomeKind::SensorError) {
        QCOMPARE(QString::fromStdString(device::Describe(o)), QStringLiteral("sensor error"));
    }
}

namespace {
// The guard of the worked timeline in exchange.h: given up at 1020 ms after a 500 ms timeout.
constexpr std::int64_t kGivenUpUs = 1'020'000;
constexpr std::int64_t kTimeoutUs = 500'000;
constexpr std::int64_t kGuardEndUs = kGivenUpUs + 2 * kTimeoutUs;
}  // namespace

// Columns: when asked; whether the guard still holds then.
void TestExchange::lateGuardHolds_data() {
    QTest::addColumn<qint64>("at");
    QTest::addColumn<bool>("holds");
    QTest::newRow("when armed") << qint64{kGivenUpUs} << true;
    QTest::newRow("just before twice the timeout") << qint64{kGuardEndUs - 1} << true;
    QTest::newRow("at twice the timeout") << qint64{kGuardEndUs} << false;
    QTest::newRow("long after") << qint64{kGuardEndUs + 60'000'000} << false;
}

void TestExchange::lateGuardHolds() {
    QFETCH(qint64, at);
    QFETCH(bool, holds);
    const auto request = device::ReadRequest(1, device::kRegTemperature);
    device::LateGuard guard;
    QVERIFY(!guard.Armed());
    QVERIFY(!guard.Holds(at));
    guard.Arm(request, kGivenUpUs, kTimeoutUs);
    QVERIFY(guard.Armed());
    QCOMPARE(guard.GivenUp(), request);
    QCOMPARE(guard.ClearAtUs(), kGuardEndUs);
    QCOMPARE(guard.Holds(at), holds);
    QCOMPARE(guard.Armed(), holds);
    QCOMPARE(guard.ClearAtUs(), holds ? kGuardEndUs : 0);
}

// Columns: when bytes are heard after the guard was armed; whether they are late; when the
// next request may go out afterwards (0: the guard is off).
void TestExchange::lateGuardHeard_data() {
    QTest::addColumn<qint64>("heard");
    QTest::addColumn<bool>("late");
    QTest::addColumn<qint64>("clearAt");
    QTest::newRow("when armed") << qint64{kGivenUpUs} << true << qint64{kGuardEndUs};
    QTest::newRow("the worked timeline: at 1310 ms")
        << qint64{1'310'000} << true << qint64{2'310'000};
    QTest::newRow("just before the end")
        << qint64{kGuardEndUs - 1} << true << qint64{kGuardEndUs - 1 + 2 * kTimeoutUs};
    QTest::newRow("at the end") << qint64{kGuardEndUs} << false << qint64{0};
    QTest::newRow("after the end") << qint64{kGuardEndUs + 1} << false << qint64{0};
}

void TestExchange::lateGuardHeard() {
    QFETCH(qint64, heard);
    QFETCH(bool, late);
    QFETCH(qint64, clearAt);
    device::LateGuard guard;
    guard.Arm(device::ReadRequest(1, device::kRegHumidity), kGivenUpUs, kTimeoutUs);
    QCOMPARE(guard.Heard(heard), late);
    QCOMPARE(guard.Armed(), late);
    QCOMPARE(guard.ClearAtUs(), clearAt);
    if (late) {
        // The quiet time started again when the bytes came.
        QVERIFY(guard.Holds(clearAt - 1));
        QVERIFY(!guard.Holds(clearAt));
        QVERIFY(!guard.Heard(clearAt));
    }
}

void TestExchange::lateGuardClear() {
    QCOMPARE(device::LateGuardUs(kTimeoutUs), 2 * kTimeoutUs);
    QCOMPARE(device::LateGuardUs(-1), std::int64_t{0});
    device::LateGuard guard;
    guard.Arm(device::ReadRequest(1, device::kRegTemperature), kGivenUpUs, kTimeoutUs);
    guard.Clear();
    QVERIFY(!guard.Armed());
    QCOMPARE(guard.ClearAtUs(), std::int64_t{0});
    QVERIFY(!guard.Holds(kGivenUpUs));
    QVERIFY(!guard.Heard(kGivenUpUs));
    // Armed again after a clear, it holds again.
    guard.Arm(device::ReadRequest(1, device::kRegTemperature), kGivenUpUs, kTimeoutUs);
    QVERIFY(guard.Holds(kGivenUpUs));
    // No timeout, no guard.
    guard.Arm(device::ReadRequest(1, device::kRegTemperature), kGivenUpUs, 0);
    QVERIFY(!guard.Holds(kGivenUpUs));
}

// Noise every 200 ms (a floating or noisy line): bytes after the horizon (given up + twice the
// timeout) are no late reply and do not hold the guard, which clears a guard's length after
// the horizon instead of never.
void TestExchange::lateGuardOnALineThatNeverFallsQuiet() {
    device::LateGuard guard;
    guard.Arm(device::ReadRequest(1, device::kRegTemperature), kGivenUpUs, kTimeoutUs);
    const std::int64_t clearAt = kGuardEndUs + 2 * kTimeoutUs;
    std::int64_t t = kGivenUpUs;
    for (; guard.Holds(t); t += 200'000) {
        QVERIFY(guard.Heard(t));
        QVERIFY(t < clearAt);
    }
    QVERIFY2(t >= clearAt && t < clearAt + 200'000, qPrintable(QString::number(t)));
}

void TestExchange::texts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const auto text = [](const std::string& s) { return QString::fromStdString(s); };
    QTest::newRow("no reply, station 1")
        << text(device::NoReplyText(1))
        << "no reply from station 1 (check port, baud rate, parity and station)";
    QTest::newRow("no reply, station 247")
        << text(device::NoReplyText(247))
        << "no reply from station 247 (check port, baud rate, parity and station)";
    QTest::newRow("no reply, broadcast")
        << text(device::NoReplyText(0))
        << "no reply from any station (check port, baud rate, parity and station)";
    QTest::newRow("late, station 1")
        << text(device::LateText(1)) << "late reply from station 1, ignored";
    QTest::newRow("late, station 247")
        << text(device::LateText(247)) << "late reply from station 247, ignored";
    QTest::newRow("outcome: no reply") << text(device::Describe(device::Outcome{})) << "no reply";
    device::Outcome refused;
    refused.kind = device::OutcomeKind::Exception;
    refused.exception = device::kExIllegalAddress;
    QTest::newRow("outcome: exception")
        << text(device::Describe(refused)) << "exception 02: illegal data address";
}

void TestExchange::texts() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

// A slow module answers every copy it heard, one after the other (the worked example in the
// header): the first reply, 324 ms after the first copy, answers the retry; the second copy's
// reply is still due at 648 ms. Once it is heard, only the quiet time is left.
void TestExchange::lateGuardWaitsForEveryCopy() {
    device::LateGuard guard;
    const auto request = device::ReadRequest(1, device::kRegTemperature);
    guard.Arm(request, 336'000, 150'000, 0, 2);
    QVERIFY(guard.Heard(324'000));
    QCOMPARE(guard.ClearAtUs(), qint64{948'000});
    QCOMPARE(guard.DueUs(), qint64{948'000});
    QVERIFY(guard.Holds(947'999));
    QVERIFY(guard.Heard(650'000));
    QCOMPARE(guard.ClearAtUs(), qint64{950'000});
    QCOMPARE(guard.DueUs(), qint64{950'000});
    QVERIFY(!guard.Holds(950'000));
}

QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
