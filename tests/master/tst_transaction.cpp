// The tool's Modbus master on the fake serial library in virtual time: how it finds the
// answer in what comes back (split, after noise, after frames that answer nothing), what it
// makes of a burst that holds no answer, retries, the inter-frame gap and a lost port.
#include "fake_pcomm.h"
#include "line.h"
#include "transaction.h"
#include "virtual_line.h"

#include <QTest>

#include <memory>

using namespace tvm;
using namespace tvm::master;
using test::Bytes;
using test::Chunks;

Q_DECLARE_METATYPE(tvm::master::Status)
Q_DECLARE_METATYPE(tvm::test::Chunks)

namespace {

constexpr int kPort = 1;
const LineSettings k9600{9600, Parity::None, 1};

struct Rig {
    test::FakePComm fake;
    test::VirtualLine line{fake, kPort};
    Link link{fake, kPort, k9600};
    QStringList log;

    Rig() {
        fake.SetOpenable({kPort});
        if (OpenLine(fake, kPort, k9600) != kSioOk) {
            qFatal("fake port did not open");
        }
        link.SetLog([this](const std::string& l) { log.append(QString::fromStdString(l)); });
    }
    Outcome Run(const device::Request& request, std::int64_t timeoutUs = 200'000, int retries = 1) {
        return Transact(link, line, request, {timeoutUs, retries});
    }
};

}  // namespace

class TstTransaction : public QObject {
    Q_OBJECT
private slots:
    void lineTiming_data();
    void lineTiming();
    void openSetsTheLine();
    void answers_data();
    void answers();
    void requestFrameAndLog();
    void retryAfterSilenceSucceeds();
    void lateReplyIsDroppedBeforeTheNextRequest();
    void lateBytesPushTheNextRequestBack();
    void givenUpTransactionEndsAtOnceAndGuardsTheLine();
    void lateRepliesNeverAnswerTheNextRequest_data();
    void lateRepliesNeverAnswerTheNextRequest();
    void timeoutFromTheLine_data();
    void timeoutFromTheLine();
    void echoingLine_data();
    void echoingLine();
    void oneCopyOnAnUnknownLine();
    void gapBeforeEachRequest();
    void lostPortEndsTheTransaction();
};

void TstTransaction::lineTiming_data() {
    QTest::addColumn<int>("baud");
    QTest::addColumn<char>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<qint64>("charUs");
    QTest::addColumn<qint64>("t15Us");
    QTest::addColumn<qint64>("t35Us");
    // Above 19200 bit/s the Modbus serial line guide fixes t1.5 at 750 us, t3.5 at 1750 us.
    QTest::newRow("9600 8N1") << 9600 << 'N' << 1 << qint64{1042} << qint64{1563} << qint64{3646};
    QTest::newRow("19200 8E1") << 19200 << 'E' << 1 << qint64{573} << qint64{860} << qint64{2006};
    QTest::newRow("1200 8O2") << 1200 << 'O' << 2 << qint64{10000} << qint64{15000}
                              << qint64{35000};
    QTest::newRow("115200 8N1 floors")
        << 115200 << 'N' << 1 << qint64{87} << qint64{750} << qint64{1750};
}

void TstTransaction::lineTiming() {
    QFETCH(int, baud);
    QFETCH(char, parity);
    QFETCH(int, stopBits);
    const LineSettings line{baud, *ParseParity(std::string(1, parity)), stopBits};
    QFETCH(qint64, charUs);
    QFETCH(qint64, t15Us);
    QFETCH(qint64, t35Us);
    const LineTiming t = LineTiming::Of(line);
    QCOMPARE(t.charUs, charUs);
    QCOMPARE(t.t15Us, t15Us);
    QCOMPARE(t.t35Us, t35Us);
}

void TstTransaction::openSetsTheLine() {
    test::FakePComm fake;
    fake.SetOpenable({3});
    QCOMPARE(OpenLine(fake, 3, {19200, Parity::Even, 2}), kSioOk);
    QCOMPARE(fake.RateOf(3), 19200L);
    QCOMPARE(fake.port(3).mode, sio::kParityEven | sio::kBits8 | sio::kStop2);
    QCOMPARE(fake.port(3).flowMask, 0);
    QCOMPARE(fake.port(3).dtr, 1);
    QCOMPARE(fake.port(3).rts, 1);
    // A port that does not open, or a rate no port runs at, leaves the port closed.
    QCOMPARE(OpenLine(fake, 4, {9600, Parity::None, 1}), static_cast<int>(kSioOpenFailed));
    fake.SetOpenable({5});
    QCOMPARE(OpenLine(fake, 5, {4000001, Parity::None, 1}), static_cast<int>(kSioBadParam));
    QVERIFY(!fake.port(5).open);
}

void TstTransaction::answers_data() {
    QTest::addColumn<int>("station");
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<Status>("status");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("replyStation");
    QTest::addColumn<int>("value");  // the register value, or the exception code

    const ByteBuffer reply = Bytes("01 03 02 00 EB", true);  // 23.5 degC from station 1
    const auto part = [&](std::size_t from, std::size_t to) {
        return ByteBuffer(reply.begin() + static_cast<long>(from),
                          reply.begin() + static_cast<long>(to));
    };
    QTest::newRow("one chunk") << 1 << Chunks{{4000, reply}} << Status::Ok << 1 << 1 << 0xEB;
    // A reply in pieces, the last one 30 ms after the first (a USB adapter's latency timer).
    QTest::newRow("split in three")
        << 1 << Chunks{{4000, part(0, 2)}, {6000, part(2, 5)}, {34000, part(5, 7)}} << Status::Ok
        << 1 << 1 << 0xEB;
    QTest::newRow("noise before the reply")
        << 1 << Chunks{{3000, Bytes("FF 00 13 01")}, {5000, reply}} << Status::Ok << 1 << 1 << 0xEB;
    // A module in automatic-sending mode (protocol 1: two registers) speaks first.
    QTest::newRow("unsolicited frame first")
        << 1 << Chunks{{1000, Bytes("01 03 04 00 EB 02 32", true)}, {9000, reply}} << Status::Ok
        << 1 << 1 << 0xEB;
    // An adapter that echoes what it sends: the read request's echo is no reply.
    QTest::newRow("own request echoed first")
        << 1 << Chunks{{0, Bytes("01 03 00 00 00 01 84 0A")}, {9000, reply}} << Status::Ok << 1 << 1
        << 0xEB;
    QTest::newRow("broadcast read answered by station 17")
        << 0 << Chunks{{4000, Bytes("11 03 02 00 EB", true)}} << Status::Ok << 1 << 17 << 0xEB;
    QTest::newRow("exception") << 1 << Chunks{{4000, Bytes("01 83 02", true)}} << Status::Exception
                               << 1 << 1 << 2;
    QTest::newRow("wrong station") << 1 << Chunks{{4000, Bytes("02 03 02 00 EB", true)}}
                                   << Status::OtherStation << 2 << 0 << 0;
    QTest::newRow("wrong function")
        << 1 << Chunks{{4000, Bytes("01 04 02 00 EB", true)}} << Status::Unexpected << 2 << 0 << 0;
    QTest::newRow("wrong byte count") << 1 << Chunks{{4000, Bytes("01 03 04 00 EB 00 00", true)}}
                                      << Status::Unexpected << 2 << 0 << 0;
    ByteBuffer garbled = reply;
    garbled.back() ^= 0xFF;
    QTest::newRow("bad crc") << 1 << Chunks{{4000, garbled}} << Status::BadCrc << 2 << 0 << 0;
    QTest::newRow("silent") << 1 << Chunks{} << Status::NoReply << 2 << 0 << 0;
    // After the deadline (8.3 ms request + 200 ms + 7.3 ms reply), and after the retry's.
    QTest::newRow("late reply") << 1 << Chunks{{500'000, reply}} << Status::NoReply << 2 << 0 << 0;
    // A reply that starts just before the deadline and is still coming in is waited for.
    QTest::newRow("reply still arriving at the deadline")
        << 1 << Chunks{{214'000, part(0, 3)}, {216'000, part(3, 7)}} << Status::Ok << 1 << 1
        << 0xEB;
}

void TstTransaction::answers() {
    QFETCH(int, station);
    QFETCH(Chunks, chunks);
    QFETCH(Status, status);
    QFETCH(int, attempts);
    QFETCH(int, replyStation);
    QFETCH(int, value);
    Rig rig;
    rig.line.answer = [&](const device::Request&) { return chunks; };
    const Outcome o = rig.Run(device::ReadRequest(static_cast<std::uint8_t>(station), 0x0000));
    QCOMPARE(o.status, status);
    QCOMPARE(o.attempts, attempts);
    QCOMPARE(static_cast<int>(rig.line.writes.size()), o.attempts);
    if (status == Status::Ok) {
        QCOMPARE(int{o.reply.station}, replyStation);
        QCOMPARE(o.reply.values.size(), std::size_t{1});
        QCOMPARE(int{o.reply.values[0]}, value);
    } else if (status == Status::Exception) {
        QCOMPARE(int{o.reply.exception}, value);
        QCOMPARE(o.detail, std::string("exception 02: illegal data address"));
    } else {
        QVERIFY(!o.detail.empty());
    }
}

void TstTransaction::requestFrameAndLog() {
    Rig rig;
    rig.line.answer = [](const device::Request&) {
        return Chunks{{2000, Bytes("FF")}, {4000, Bytes("01 03 02 00 EB", true)}};
    };
    const Outcome o = rig.Run(device::ReadRequest(1, 0x0000));
    QCOMPARE(o.status, Status::Ok);
    // The temperature read of station 1 as the module's documentation quotes it.
    QCOMPARE(rig.line.writes.at(0).second, Bytes("01 03 00 00 00 01 84 0A"));
    QCOMPARE(rig.log, QStringList({"sending:01 03 00 00 00 01 84 0A", "skipped: FF",
                                   "receive: 01 03 02 00 EB F8 0B"}));
}

void TstTransaction::retryAfterSilenceSucceeds() {
    Rig rig;
    int asked = 0;
    rig.line.answer = [&](const device::Request&) {
        return ++asked == 1 ? Chunks{} : Chunks{{4000, Bytes("01 06 00 04 FF FB", true)}};
    };
    const Outcome o = rig.Run(device::WriteRequest(1, 0x0004, 0xFFFB));
    QCOMPARE(o.status, Status::Ok);
    QCOMPARE(o.attempts, 2);
    QCOMPARE(o.reply.kind, device::ReplyKind::Echo);
    QCOMPARE(int{o.reply.values.at(0)}, 0xFFFB);
    // Without retries the first silence is the end.
    Rig once;
    once.line.answer = [](const device::Request&) { return Chunks{}; };
    QCOMPARE(once.Run(device::ReadRequest(1, 0), 200'000, 0).attempts, 1);
}

void TstTransaction::lateReplyIsDroppedBeforeTheNextRequest() {
    Rig rig;
    rig.line.answer = [](const device::Request& r) {
        // Temperature answers 150 ms late; humidity (56.2 %RH) at once.
        return r.reg == 0x0000 ? Chunks{{150'000, Bytes("01 03 02 00 EB", true)}}
                               : Chunks{{4000, Bytes("01 03 02 02 32", true)}};
    };
    const Outcome first = rig.Run(device::ReadRequest(1, 0x0000), 100'000, 0);
    QCOMPARE(first.status, Status::NoReply);
    rig.line.SleepUntil(rig.line.NowUs() + 100'000);  // the late reply is on the port now
    const Outcome second = rig.Run(device::ReadRequest(1, 0x000B), 100'000, 0);
    QCOMPARE(second.status, Status::Ok);
    QCOMPARE(int{second.reply.values.at(0)}, 0x0232);
    QVERIFY(rig.log.contains(
        QStringLiteral("late reply from station 1, ignored: 01 03 02 00 EB F8 0B")));
}

// The late reply is heard when it comes, not when the guard has run out: the quiet time starts
// again from it, and the next request waits that long.
void TstTransaction::lateBytesPushTheNextRequestBack() {
    Rig rig;
    rig.line.answer = [](const device::Request& r) {
        return r.reg == 0x0000 ? Chunks{{150'000, Bytes("01 03 02 00 EB", true)}}
                               : Chunks{{4000, Bytes("01 03 02 02 32", true)}};
    };
    const std::int64_t sent = rig.line.NowUs();
    QCOMPARE(rig.Run(device::ReadRequest(1, 0x0000), 100'000, 0).status, Status::NoReply);
    QCOMPARE(rig.Run(device::ReadRequest(1, 0x000B), 100'000, 0).status, Status::Ok);
    QCOMPARE(rig.line.writes.size(), std::size_t{2});
    // Heard at 150 ms, then quiet for the guard (2 x 100 ms).
    QVERIFY(rig.line.writes.at(1).first >= sent + 150'000 + 200'000);
    QVERIFY(rig.log.contains(
        QStringLiteral("late reply from station 1, ignored: 01 03 02 00 EB F8 0B")));
}

// A stop asked 30 ms into a read with a 10 s timeout and retries: the read ends then, not
// 40 s later; the reply still owed is a late one for the next request, never its answer.
void TstTransaction::givenUpTransactionEndsAtOnceAndGuardsTheLine() {
    Rig rig;
    rig.line.answer = [](const device::Request& r) {
        return r.reg == 0x0000 ? Chunks{{150'000, Bytes("01 03 02 00 EB", true)}}
                               : Chunks{{4000, Bytes("01 03 02 02 32", true)}};
    };
    const std::int64_t sent = rig.line.NowUs();
    const auto stop = [&rig, sent] { return rig.line.NowUs() >= sent + 30'000; };
    rig.line.At(sent + 30'000, {});  // the stop wakes the wait, as Stop() wakes the thread
    const Outcome given =
        Transact(rig.link, rig.line, device::ReadRequest(1, 0x0000), {10'000'000, 3}, stop);
    QCOMPARE(given.status, Status::NoReply);
    QVERIFY(rig.line.NowUs() < sent + 40'000);
    QCOMPARE(rig.line.writes.size(), std::size_t{1});
    const Outcome next = rig.Run(device::ReadRequest(1, 0x000B), 100'000, 0);
    QCOMPARE(next.status, Status::Ok);
    QCOMPARE(int{next.reply.values.at(0)}, 0x0232);
    QVERIFY(rig.log.contains(
        QStringLiteral("late reply from station 1, ignored: 01 03 02 00 EB F8 0B")));
}

// Every request is answered delayUs after it was written, temperature 23.5 and humidity 56.2,
// whatever the master is doing by then. Read temperature, then humidity: the values may be
// missing, never swapped.
void TstTransaction::lateRepliesNeverAnswerTheNextRequest_data() {
    QTest::addColumn<std::int64_t>("timeoutUs");
    QTest::addColumn<std::int64_t>("delayUs");
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("answered");  // does the first temperature read come back
    constexpr std::int64_t kTimeout = 100'000;
    // The deadline is the request's wire time + timeout + the reply's wire time (~16 ms). The
    // timeout derived from the line at 9600 is 3.6 ms + 100 ms: the same rows hold for it.
    for (const std::int64_t timeout : {kTimeout, kTimeoutFromLine}) {
        const char* given = timeout == kTimeoutFromLine ? "from the line: " : "100 ms: ";
        const auto row = [&](const char* name) {
            return &QTest::newRow((std::string(given) + name).c_str());
        };
        *row("90 %") << timeout << kTimeout * 9 / 10 << 0 << true;
        *row("just beyond the deadline") << timeout << kTimeout + 20'000 << 0 << false;
        *row("110 %, a retry") << timeout << kTimeout * 11 / 10 << 1 << true;
        *row("200 %") << timeout << kTimeout * 2 << 0 << false;
        *row("200 %, a retry") << timeout << kTimeout * 2 << 1 << true;
        *row("290 %, two retries") << timeout << kTimeout * 29 / 10 << 2 << true;
        *row("210 %, a retry, replies in turn") << timeout << kTimeout * 21 / 10 << -1 << true;
        *row("290 %, two retries, replies in turn") << timeout << kTimeout * 29 / 10 << -2 << true;
    }
}

void TstTransaction::lateRepliesNeverAnswerTheNextRequest() {
    QFETCH(std::int64_t, timeoutUs);
    QFETCH(std::int64_t, delayUs);
    QFETCH(int, retries);  // negative: that many, and the module answers one copy at a time
    QFETCH(bool, answered);
    const bool inTurn = retries < 0;
    retries = std::abs(retries);
    Rig rig;
    std::int64_t busyUntil = 0;
    rig.line.answer = [&](const device::Request& r) {
        std::int64_t delay = delayUs;
        if (inTurn) {
            const std::int64_t now = rig.line.NowUs();
            delay = std::max(now, busyUntil) + delayUs - now;
            busyUntil = now + delay;
        }
        return Chunks{{delay, device::ReadReply(
                                  1, std::vector<std::uint16_t>{r.reg == 0 ? std::uint16_t{235}
                                                                           : std::uint16_t{562}})}};
    };
    for (int round = 0; round < 3; ++round) {
        const Outcome t = rig.Run(device::ReadRequest(1, 0x0000), timeoutUs, retries);
        const Outcome h = rig.Run(device::ReadRequest(1, 0x000B), timeoutUs, retries);
        // From the second round on the line has learned the module's turnaround from its
        // late replies, and waits long enough: every read is answered.
        QCOMPARE(t.status == Status::Ok, round == 0 ? answered : true);
        if (round > 0) {
            QCOMPARE(h.status, Status::Ok);
        }
        if (t.status == Status::Ok) {
            QCOMPARE(int{t.reply.values.at(0)}, 235);
        }
        if (h.status == Status::Ok) {
            QCOMPARE(int{h.reply.values.at(0)}, 562);
        }
    }
}

// With no timeout given, the line's own: 3.5 characters and 100 ms at first (at 9600 a
// deadline 119 ms after the request starts), then twice the slowest answer heard, and a late
// reply's time with a quarter more once one came late.
void TstTransaction::timeoutFromTheLine_data() {
    QTest::addColumn<std::int64_t>("timeoutUs");
    // The reply's delay after each copy of a request is written, in turn (the last repeats);
    // -1: that copy draws nothing.
    QTest::addColumn<QList<qint64>>("delaysUs");
    QTest::addColumn<QList<int>>("attempts");  // of each read in turn; every one answered
    QTest::addColumn<std::int64_t>("firstEndsBeforeUs");
    QTest::newRow("a lost request costs 119 ms, not 500")
        << kTimeoutFromLine << QList<qint64>{-1, 6000} << QList<int>{2, 1}
        << std::int64_t{200'000};
    QTest::newRow("an answer at 80 ms makes room for one at 140 ms")
        << kTimeoutFromLine << QList<qint64>{80'000, 140'000} << QList<int>{1, 1}
        << std::int64_t{100'000};
    QTest::newRow("given 100 ms, the answer at 140 ms needs the retry")
        << std::int64_t{100'000} << QList<qint64>{80'000, 140'000} << QList<int>{1, 2}
        << std::int64_t{100'000};
    // The first copy's reply answers the retry; the retry's own, heard late, teaches the line.
    QTest::newRow("a module 150 ms slow from the start")
        << kTimeoutFromLine << QList<qint64>{150'000} << QList<int>{2, 1, 1}
        << std::int64_t{400'000};
}

void TstTransaction::timeoutFromTheLine() {
    QFETCH(std::int64_t, timeoutUs);
    QFETCH(QList<qint64>, delaysUs);
    QFETCH(QList<int>, attempts);
    QFETCH(std::int64_t, firstEndsBeforeUs);
    Rig rig;
    qsizetype copy = 0;
    rig.line.answer = [&](const device::Request&) {
        const qint64 delay = delaysUs.at(std::min(copy++, delaysUs.size() - 1));
        return delay < 0 ? Chunks{}
                         : Chunks{{delay, device::ReadReply(1, std::vector<std::uint16_t>{235})}};
    };
    for (qsizetype i = 0; i < attempts.size(); ++i) {
        const std::int64_t start = rig.line.NowUs();
        const Outcome o = rig.Run(device::ReadRequest(1, 0x0000), timeoutUs, 1);
        QCOMPARE(o.status, Status::Ok);
        QCOMPARE(o.attempts, attempts.at(i));
        if (i == 0) {
            QVERIFY2(rig.line.NowUs() - start < firstEndsBeforeUs,
                     qPrintable(QString::number(rig.line.NowUs() - start)));
        }
    }
}

// An adapter without echo suppression returns each request before the module's reply; a
// write's reply is byte for byte its echo.
void TstTransaction::echoingLine_data() {
    QTest::addColumn<int>("mode");  // device::EchoMode
    QTest::addColumn<bool>("readFirst");
    QTest::addColumn<bool>("moduleAnswers");
    QTest::addColumn<Status>("writeStatus");
    QTest::addColumn<std::int64_t>("writeEndsBeforeUs");  // after the write went out
    constexpr auto kAuto = static_cast<int>(device::EchoMode::Auto);
    constexpr auto kOn = static_cast<int>(device::EchoMode::On);
    // Learned from the read: the write's second copy answers at once.
    QTest::newRow("learned, answered")
        << kAuto << true << true << Status::Ok << std::int64_t{20'000};
    QTest::newRow("learned, module silent")
        << kAuto << true << false << Status::NoReply << std::int64_t{0};
    QTest::newRow("forced, answered") << kOn << false << true << Status::Ok << std::int64_t{20'000};
    QTest::newRow("forced, module silent")
        << kOn << false << false << Status::NoReply << std::int64_t{0};
    // Unknown: two copies in the burst teach it.
    QTest::newRow("unknown, answered")
        << kAuto << false << true << Status::Ok << std::int64_t{20'000};
}

void TstTransaction::echoingLine() {
    QFETCH(int, mode);
    QFETCH(bool, readFirst);
    QFETCH(bool, moduleAnswers);
    QFETCH(Status, writeStatus);
    QFETCH(std::int64_t, writeEndsBeforeUs);
    Rig rig;
    rig.link.Echo().SetMode(static_cast<device::EchoMode>(mode));
    rig.line.answer = [&moduleAnswers](const device::Request& r) {
        Chunks chunks{{0, device::EncodeRequest(r)}};
        if (moduleAnswers) {
            chunks.push_back({6000, r.function == device::Function::ReadHolding
                                        ? device::ReadReply(1, std::vector<std::uint16_t>{235})
                                        : device::EncodeRequest(r)});
        }
        return chunks;
    };
    if (readFirst) {
        const bool answers = moduleAnswers;
        moduleAnswers = true;
        QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
        QCOMPARE(rig.link.Echo().Echoes(), std::optional<bool>(true));
        moduleAnswers = answers;
        rig.line.SleepUntil(rig.line.NowUs() + 1'000'000);
    }
    const std::int64_t start = rig.line.NowUs();
    const Outcome w = rig.Run(device::WriteRequest(1, 0x0004, 5), 200'000, 0);
    QCOMPARE(w.status, writeStatus);
    if (w.status == Status::Ok) {
        QCOMPARE(int{w.reply.values.at(0)}, 5);
        QCOMPARE(w.reply.offset, std::size_t{8});  // the second copy
        QVERIFY(rig.line.NowUs() - start < writeEndsBeforeUs);
        QCOMPARE(rig.link.Echo().Echoes(), std::optional<bool>(true));
    } else {
        QVERIFY(
            rig.log.contains(QStringLiteral("receive: 01 06 00 04 00 05 08 08 (an echo of "
                                            "the request)")));
    }
}

// While the line's echo is unknown, a write that draws one copy waits to its deadline for a
// second; on a line that does not echo the one copy is the answer.
void TstTransaction::oneCopyOnAnUnknownLine() {
    Rig rig;
    rig.line.answer = [](const device::Request& r) {
        return Chunks{{6000, device::EncodeRequest(r)}};
    };
    const std::int64_t start = rig.line.NowUs();
    const Outcome w = rig.Run(device::WriteRequest(1, 0x0004, 5), 200'000, 0);
    QCOMPARE(w.status, Status::Ok);
    QVERIFY(rig.line.NowUs() - start >= 200'000);
    QCOMPARE(rig.link.Echo().Echoes(), std::optional<bool>());
    // A read answered without an echo teaches that the line does not echo: the next write's
    // one copy answers at once.
    rig.line.answer = [](const device::Request& r) {
        return Chunks{{6000, r.function == device::Function::ReadHolding
                                 ? device::ReadReply(1, std::vector<std::uint16_t>{235})
                                 : device::EncodeRequest(r)}};
    };
    QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
    QCOMPARE(rig.link.Echo().Echoes(), std::optional<bool>(false));
    const std::int64_t again = rig.line.NowUs();
    QCOMPARE(rig.Run(device::WriteRequest(1, 0x0004, 5), 200'000, 0).status, Status::Ok);
    QVERIFY(rig.line.NowUs() - again < 20'000);
}

void TstTransaction::gapBeforeEachRequest() {
    Rig rig;
    const std::int64_t t35 = rig.link.Timing().t35Us;
    rig.line.answer = [](const device::Request&) {
        return Chunks{{12000, Bytes("01 03 02 00 EB", true)}};
    };
    QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
    const std::int64_t replyAt = rig.line.NowUs();
    QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
    QCOMPARE(rig.line.writes.at(1).first, replyAt + t35);

    // A module that keeps talking after its reply holds the next request back until the
    // line has been quiet for t3.5.
    const std::int64_t now = rig.line.NowUs();
    rig.line.At(now + 1000, Bytes("01 03 04 00 EB 02 32", true));
    rig.line.At(now + 3000, Bytes("01 03 04 00 EB 02 32", true));
    QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
    QVERIFY2(rig.line.writes.at(2).first >= now + 3000 + t35,
             qPrintable(QString::number(rig.line.writes.at(2).first - now)));

    // With the gap set to 0 the next request follows the reply at once.
    rig.link.SetFrameGapUs(0);
    const std::int64_t last = rig.line.NowUs();
    QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
    QCOMPARE(rig.line.writes.at(3).first, last);

    // An answer that comes before the request's wire time is over (a pseudo-terminal has no
    // wire time) proves the line quiet from then on: the gap counts from the answer.
    rig.link.SetFrameGapUs(-1);
    rig.line.answer = [](const device::Request&) {
        return Chunks{{2000, Bytes("01 03 02 00 EB", true)}};
    };
    QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
    const std::int64_t early = rig.line.NowUs();
    QCOMPARE(rig.Run(device::ReadRequest(1, 0)).status, Status::Ok);
    QCOMPARE(rig.line.writes.at(5).first, early + t35);
}

void TstTransaction::lostPortEndsTheTransaction() {
    Rig rig;
    rig.line.answer = [&](const device::Request&) {
        rig.fake.Vanish(kPort);
        return Chunks{};
    };
    const Outcome o = rig.Run(device::ReadRequest(1, 0), 200'000, 3);
    QCOMPARE(o.status, Status::PortLost);
    QCOMPARE(o.attempts, 1);
}

QTEST_GUILESS_MAIN(TstTransaction)
#include "tst_transaction.moc"
