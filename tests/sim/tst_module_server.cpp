// The module's serial side on virtual time with a recording transport: frames cut by the
// quiet gap, answers only at matching line settings, fault injection, restart and
// unsolicited frames.
#include "byte_text.h"
#include "clock.h"
#include "frame_codec.h"
#include "line_settings.h"
#include "modbus.h"
#include "module_defaults.h"
#include "module_model.h"
#include "module_server.h"
#include "registers.h"
#include "steady_sensor.h"
#include "virtual_clock.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using tvm::ByteBuffer;
using tvm::VirtualClock;
using tvm::test::Frame;
using tvm::test::HexOf;
using tvm::test::Steady;
using namespace tvm::sim;
namespace dev = tvm::device;

namespace {

// The line as the module's side sees it: what was written when, and the PC's settings.
class RecordingLine : public Transport {
public:
    struct Sent {
        std::uint32_t at;
        ByteBuffer bytes;
    };
    explicit RecordingLine(tvm::Clock& clock) : clock_(clock) {}
    void Write(const ByteBuffer& bytes) override { sent.push_back({clock_.GetTickCount(), bytes}); }
    std::optional<LineSettings> PeerSettings() override { return peer; }
    void ApplyLine(const LineSettings& line) override { applied.push_back(line); }

    ByteBuffer All() const {
        ByteBuffer all;
        for (const Sent& s : sent) {
            all.insert(all.end(), s.bytes.begin(), s.bytes.end());
        }
        return all;
    }

    std::optional<LineSettings> peer = LineSettings{};
    std::vector<Sent> sent;
    std::vector<LineSettings> applied;

private:
    tvm::Clock& clock_;
};

}  // namespace

class TestModuleServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualClock> clock_;
    std::unique_ptr<ModuleModel> model_;
    std::unique_ptr<RecordingLine> line_;
    std::unique_ptr<ModuleServer> server_;

    void Make(const ServerOptions& options = {},
              const ModuleSettings& settings = kFactorySettings) {
        server_.reset();
        model_.reset();
        clock_ = std::make_unique<VirtualClock>(5000);
        model_ = std::make_unique<ModuleModel>(*clock_, settings, Steady());
        line_ = std::make_unique<RecordingLine>(*clock_);
        server_ = std::make_unique<ModuleServer>(*model_, *line_, *clock_, options);
    }
    // Delivers a frame in one piece and lets virtual time run until the server is idle.
    void Deliver(const ByteBuffer& frame, std::uint32_t settleMs = 1000) {
        server_->OnBytes(frame);
        clock_->Advance(settleMs);
    }

private slots:
    void init() { Make(); }
    void cleanup() {
        server_.reset();
        model_.reset();
        line_.reset();
        clock_.reset();
    }

    void quietGapFollowsTheRate_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<int>("gapMs");
        // 3.5 characters of start + 8 data + parity + stop bits, rounded up, at least 2 ms.
        QTest::newRow("1200 8N1") << 1200 << 0 << 1 << 30;     // 29.17
        QTest::newRow("2400 8E1") << 2400 << 2 << 1 << 17;     // 16.04
        QTest::newRow("9600 8N1") << 9600 << 0 << 1 << 4;      // 3.65
        QTest::newRow("9600 8O2") << 9600 << 1 << 2 << 5;      // 4.38
        QTest::newRow("19200 8N1") << 19200 << 0 << 1 << 2;    // 1.82 -> minimum
        QTest::newRow("115200 8N1") << 115200 << 0 << 1 << 2;  // minimum
        QTest::newRow("unknown rate") << 0 << 0 << 1 << 2;
    }
    void quietGapFollowsTheRate() {
        QFETCH(int, baud);
        QFETCH(int, parity);
        QFETCH(int, stopBits);
        QFETCH(int, gapMs);
        const LineSettings line{baud, static_cast<Parity>(parity), stopBits, 8};
        QCOMPARE(QuietGapMs(line), gapMs);
    }

    // Pieces closer together than the quiet gap make one frame; a gap cuts the frame.
    void framesAreCutByTheQuietGap_data() {
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<bool>("answered");
        QTest::newRow("no pause") << 0 << true;
        QTest::newRow("3 ms < 4 ms gap") << 3 << true;
        QTest::newRow("4 ms = gap") << 4 << false;
        QTest::newRow("50 ms") << 50 << false;
    }
    void framesAreCutByTheQuietGap() {
        QFETCH(int, pauseMs);
        QFETCH(bool, answered);
        const ByteBuffer frame = Frame("01 03 00 00 00 01");
        server_->OnBytes(ByteBuffer(frame.begin(), frame.begin() + 3));
        clock_->Advance(static_cast<std::uint32_t>(pauseMs));
        server_->OnBytes(ByteBuffer(frame.begin() + 3, frame.end()));
        clock_->Advance(4);  // one gap after the last byte
        QCOMPARE(line_->sent.empty(), !answered);
        if (answered) {
            QCOMPARE(line_->sent[0].at, std::uint32_t(5000 + pauseMs + 4));
            QCOMPARE(HexOf(line_->All()), QStringLiteral("01 03 02 00 EB F8 0B"));
        }
        QVERIFY(server_->Idle());
    }

    // Two requests back to back with a gap between them get two replies, in order.
    void backToBackRequests() {
        server_->OnBytes(Frame("01 03 00 01 00 01"));
        clock_->Advance(10);
        server_->OnBytes(Frame("01 03 00 21 00 01"));
        clock_->Advance(10);
        QCOMPARE(line_->sent.size(), std::size_t{2});
        QCOMPARE(HexOf(line_->sent[1].bytes), HexOf(Frame("01 03 02 3A 7C")));
    }

    // More than a frame's worth of bytes without a gap is dropped as a whole; the line works
    // again after the next gap.
    void overlongInputIsDropped() {
        server_->OnBytes(ByteBuffer(200, 0x55));
        server_->OnBytes(Frame("01 03 00 00 00 01"));
        server_->OnBytes(ByteBuffer(100, 0x55));
        clock_->Advance(10);
        QVERIFY(line_->sent.empty());
        QVERIFY(server_->Idle());
        Deliver(Frame("01 03 00 00 00 01"));
        QCOMPARE(line_->sent.size(), std::size_t{1});
    }

    void answersOnlyAtMatchingLineSettings_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<int>("dataBits");
        QTest::addColumn<bool>("noiseMode");
        QTest::addColumn<bool>("answered");
        QTest::newRow("match") << 9600 << 0 << 1 << 8 << false << true;
        QTest::newRow("match, noise mode") << 9600 << 0 << 1 << 8 << true << true;
        QTest::newRow("rate 19200, silent") << 19200 << 0 << 1 << 8 << false << false;
        QTest::newRow("rate 19200, noise") << 19200 << 0 << 1 << 8 << true << false;
        QTest::newRow("parity even") << 9600 << 2 << 1 << 8 << false << false;
        QTest::newRow("parity mark, noise") << 9600 << 3 << 1 << 8 << true << false;
        QTest::newRow("two stop bits") << 9600 << 0 << 2 << 8 << false << false;
        QTest::newRow("7 data bits") << 9600 << 0 << 1 << 7 << false << false;
    }
    void answersOnlyAtMatchingLineSettings() {
        QFETCH(int, baud);
        QFETCH(int, parity);
        QFETCH(int, stopBits);
        QFETCH(int, dataBits);
        QFETCH(bool, noiseMode);
        QFETCH(bool, answered);
        ServerOptions options;
        options.mismatch = noiseMode ? MismatchMode::kNoise : MismatchMode::kSilent;
        Make(options);
        line_->peer = LineSettings{baud, static_cast<Parity>(parity), stopBits, dataBits};
        const ByteBuffer request = Frame("01 06 00 04 00 05");
        Deliver(request);
        if (answered) {
            QCOMPARE(HexOf(line_->All()), HexOf(request));
            QCOMPARE(model_->Settings().tempOffset, std::int16_t{5});
        } else {
            // The module did not understand the request: nothing is carried out.
            const std::size_t noise = noiseMode ? ModuleServer::kNoiseBytes : 0;
            QCOMPARE(line_->All().size(), noise);
            QCOMPARE(model_->Settings().tempOffset, std::int16_t{0});
        }
    }

    // A real adapter cannot show the PC's settings: the server then always answers.
    void unknownPeerSettingsAnswer() {
        line_->peer.reset();
        Deliver(Frame("01 03 00 00 00 01"));
        QCOMPARE(HexOf(line_->All()), QStringLiteral("01 03 02 00 EB F8 0B"));
    }

    void faults_data() {
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("noReply");
        QTest::addColumn<bool>("badCrc");
        QTest::addColumn<int>("parts");
        QTest::addColumn<int>("gap");
        QTest::addColumn<int>("noise");
        QTest::addColumn<int>("exception");
        QTest::newRow("none") << 0 << false << false << 1 << 0 << 0 << 0;
        QTest::newRow("delay 250 ms") << 250 << false << false << 1 << 0 << 0 << 0;
        QTest::newRow("no reply") << 0 << true << false << 1 << 0 << 0 << 0;
        QTest::newRow("bad CRC") << 0 << false << true << 1 << 0 << 0 << 0;
        QTest::newRow("split 3, 20 ms") << 0 << false << false << 3 << 20 << 0 << 0;
        QTest::newRow("split 20 > length") << 0 << false << false << 20 << 5 << 0 << 0;
        QTest::newRow("noise 4") << 0 << false << false << 1 << 0 << 4 << 0;
        QTest::newRow("exception 4") << 0 << false << false << 1 << 0 << 0 << 4;
        QTest::newRow("all at once") << 100 << false << true << 2 << 30 << 2 << 6;
    }
    void faults() {
        QFETCH(int, delay);
        QFETCH(bool, noReply);
        QFETCH(bool, badCrc);
        QFETCH(int, parts);
        QFETCH(int, gap);
        QFETCH(int, noise);
        QFETCH(int, exception);
        ServerOptions options;
        options.faults = {
            delay, noReply, badCrc, parts, gap, noise, static_cast<std::uint8_t>(exception)};
        Make(options);
        const ByteBuffer request = Frame("01 06 00 04 00 05");  // offset 0.5
        server_->OnBytes(request);
        clock_->Advance(4);  // the quiet gap ends the frame
        const std::uint32_t t0 = clock_->GetTickCount();
        clock_->Advance(5000);

        // The write is carried out unless an exception refuses it.
        QCOMPARE(model_->Settings().tempOffset, std::int16_t(exception != 0 ? 0 : 5));
        ByteBuffer expected = exception != 0 ? ModuleModel::ExceptionReply(
                                                   0x01, 0x06, static_cast<std::uint8_t>(exception))
                                             : request;
        if (noReply) {
            QVERIFY(line_->sent.empty());
            return;
        }
        if (badCrc) {
            expected.back() = static_cast<std::uint8_t>(~expected.back());
        }
        const ByteBuffer all = line_->All();
        QCOMPARE(all.size(), expected.size() + static_cast<std::size_t>(noise));
        QCOMPARE(HexOf(ByteBuffer(all.begin() + noise, all.end())), HexOf(expected));
        QCOMPARE(tvm::codec::CheckCRC(expected, static_cast<std::int16_t>(expected.size())),
                 !badCrc);

        const std::size_t pieces =
            std::min<std::size_t>(static_cast<std::size_t>(parts), all.size());
        QCOMPARE(line_->sent.size(), pieces);
        for (std::size_t i = 0; i < pieces; ++i) {
            QCOMPARE(line_->sent[i].at,
                     t0 + static_cast<std::uint32_t>(delay) + static_cast<std::uint32_t>(i * gap));
        }
    }

    // With echo on, the bytes the PC sends come straight back as they arrive, whatever they
    // are; gathering the frame goes on undisturbed, and the reply, if any, follows after the
    // 4 ms quiet gap (9600 8N1) and the reply delay.
    void echoComesBeforeTheReply_data() {
        QTest::addColumn<QString>("request");  // hex, as sent
        QTest::addColumn<int>("splitAt");      // > 0: sent in two pieces, the second 3 ms later
        QTest::addColumn<int>("delay");
        QTest::addColumn<int>("peerBaud");
        QTest::addColumn<QString>("reply");  // hex; empty: none
        const QString read = HexOf(Frame("01 03 00 00 00 01"));
        const QString readReply = HexOf(Frame("01 03 02 00 EB"));
        const QString write = HexOf(Frame("01 06 00 04 00 05"));
        QTest::newRow("read") << read << 0 << 0 << 9600 << readReply;
        QTest::newRow("write: echo and reply alike") << write << 0 << 0 << 9600 << write;
        QTest::newRow("read, reply delay 250") << read << 0 << 250 << 9600 << readReply;
        QTest::newRow("read in two pieces") << read << 3 << 0 << 9600 << readReply;
        QTest::newRow("other station")
            << HexOf(Frame("02 03 00 00 00 01")) << 0 << 0 << 9600 << QString();
        QTest::newRow("PC at 19200") << read << 0 << 0 << 19200 << QString();
        QTest::newRow("garbage") << QStringLiteral("55 AA FF") << 0 << 0 << 9600 << QString();
    }
    void echoComesBeforeTheReply() {
        QFETCH(QString, request);
        QFETCH(int, splitAt);
        QFETCH(int, delay);
        QFETCH(int, peerBaud);
        QFETCH(QString, reply);
        ServerOptions options;
        options.echo = true;
        options.faults.replyDelayMs = delay;
        Make(options);
        line_->peer->baud = peerBaud;
        QSignalSpy trace(server_.get(), &ModuleServer::Trace);

        const ByteBuffer bytes = tvm::test::ToBuffer(QByteArray::fromHex(request.toLatin1()));
        const auto cut = splitAt > 0 ? bytes.begin() + splitAt : bytes.end();
        std::vector<RecordingLine::Sent> expected{{5000, ByteBuffer(bytes.begin(), cut)}};
        server_->OnBytes(expected[0].bytes);
        if (splitAt > 0) {
            clock_->Advance(3);
            expected.push_back({5003, ByteBuffer(cut, bytes.end())});
            server_->OnBytes(expected[1].bytes);
        }
        if (!reply.isEmpty()) {
            expected.push_back({expected.back().at + 4 + static_cast<std::uint32_t>(delay),
                                tvm::test::ToBuffer(QByteArray::fromHex(reply.toLatin1()))});
        }
        clock_->Advance(1000);

        QCOMPARE(line_->sent.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(line_->sent[i].at, expected[i].at);
            QCOMPARE(HexOf(line_->sent[i].bytes), HexOf(expected[i].bytes));
        }
        QVERIFY(!trace.isEmpty());
        QCOMPARE(trace.first().first().toString(),
                 QStringLiteral("echo ") + HexOf(expected[0].bytes));
        QVERIFY(server_->Idle());
    }

    // The restart's echo leaves at the old settings; then the transport is switched and the
    // module hears only the new settings.
    void restartSwitchesTheLine() {
        Deliver(Frame("01 06 00 03 00 06"));  // 19200, pending
        QVERIFY(line_->applied.empty());
        Deliver(Frame("01 06 00 25 55 AA"));
        QCOMPARE(line_->sent.size(), std::size_t{2});
        QCOMPARE(HexOf(line_->sent[1].bytes), HexOf(Frame("01 06 00 25 55 AA")));
        QCOMPARE(line_->applied.size(), std::size_t{1});
        QCOMPARE(line_->applied[0].baud, 19200);

        Deliver(Frame("01 03 00 03 00 01"));  // PC still at 9600
        QCOMPARE(line_->sent.size(), std::size_t{2});
        line_->peer->baud = 19200;
        Deliver(Frame("01 03 00 03 00 01"));
        QCOMPARE(HexOf(line_->sent.back().bytes), HexOf(Frame("01 03 02 00 06")));
    }

    // With a reply delay, the restart follows the delayed echo, not the request.
    void restartWaitsForDelayedEcho() {
        ServerOptions options;
        options.faults.replyDelayMs = 300;
        Make(options);
        Deliver(Frame("01 06 00 08 00 01"));  // two stop bits, pending
        line_->sent.clear();
        server_->OnBytes(Frame("01 06 00 25 55 AA"));
        clock_->Advance(200);
        QVERIFY(line_->applied.empty());
        QCOMPARE(model_->ActiveLine().stopBits, 1);
        clock_->Advance(200);
        QCOMPARE(line_->sent.size(), std::size_t{1});
        QCOMPARE(model_->ActiveLine().stopBits, 2);
        QCOMPARE(line_->applied.size(), std::size_t{1});
    }

    // Unsolicited frames leave only at matching settings (noise otherwise, in noise mode),
    // and never carry reply faults.
    void unsolicitedFrames() {
        ServerOptions options;
        options.mismatch = MismatchMode::kNoise;
        options.faults.badCrc = true;
        ModuleSettings settings = kFactorySettings;
        settings.autoSend = 1;
        settings.autoSendInterval = 1;
        Make(options, settings);
        clock_->Advance(1000);
        QCOMPARE(line_->sent.size(), std::size_t{1});
        QCOMPARE(HexOf(line_->sent[0].bytes), HexOf(Frame("01 03 04 00 EB 02 32")));
        line_->peer->baud = 4800;
        clock_->Advance(1000);
        QCOMPARE(line_->sent.size(), std::size_t{2});
        QCOMPARE(line_->sent[1].bytes.size(), std::size_t{ModuleServer::kNoiseBytes});
    }

    // Three modules on one line (stations 1, 2 and 5): each answers its own station alone;
    // station 0 draws all three replies at once, which collide into a frame that fails its
    // CRC; a write to station 0 is carried out by every module.
    void sharedLine_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("reply");  // "": none; "collision": a frame failing its CRC
        QTest::newRow("station 2 alone") << "02 03 00 21 00 01"
                                         << "02 03 02 3A 7D";
        QTest::newRow("station 5 alone") << "05 03 00 01 00 01"
                                         << "05 03 02 00 05";
        QTest::newRow("nobody at station 3") << "03 03 00 00 00 01"
                                             << "";
        QTest::newRow("station 0: all at once") << "00 03 00 00 00 01"
                                                << "collision";
    }
    void sharedLine() {
        QFETCH(QString, request);
        QFETCH(QString, reply);
        std::vector<std::unique_ptr<ModuleModel>> modules;
        std::vector<ModuleModel*> models;
        ModuleSettings settings = kFactorySettings;
        for (const std::uint16_t station : {1, 2, 5}) {
            settings.address = station;
            settings.randomId = static_cast<std::uint16_t>(0x3A7B + station);
            modules.push_back(std::make_unique<ModuleModel>(*clock_, settings, Steady()));
            models.push_back(modules.back().get());
        }
        server_ = std::make_unique<ModuleServer>(models, *line_, *clock_, ServerOptions{});
        Deliver(Frame(request.toLatin1().constData()));
        if (reply.isEmpty()) {
            QVERIFY(line_->sent.empty());
        } else if (reply == QLatin1String("collision")) {
            QCOMPARE(line_->sent.size(), std::size_t{1});
            const ByteBuffer& garbled = line_->sent[0].bytes;
            QCOMPARE(garbled.size(), std::size_t{7});
            QVERIFY(!tvm::codec::CheckCRC(garbled, static_cast<std::int16_t>(garbled.size())));
        } else {
            QCOMPARE(line_->sent.size(), std::size_t{1});
            QCOMPARE(HexOf(line_->sent[0].bytes), HexOf(Frame(reply.toLatin1().constData())));
        }
        // A write to station 0 reaches all three.
        line_->sent.clear();
        Deliver(Frame("00 06 00 06 00 00"));  // LED off
        for (ModuleModel* m : models) {
            QCOMPARE(m->Settings().led, std::uint16_t{0});
        }
    }

    // Colliding replies: as long as the longest, a 0 wherever any has one, never a valid frame,
    // even where the AND of the frames would pass its CRC by chance.
    void collisionNeverPassesItsCrc() {
        const ByteBuffer a = Frame("01 03 02 00 EB");
        QCOMPARE(HexOf(ModuleServer::Collide({a})),
                 HexOf(a).left(HexOf(a).size() - 2) +
                     HexOf(ByteBuffer{static_cast<std::uint8_t>(~a.back())}));
        const ByteBuffer b = Frame("02 03 02 00 F0");
        const ByteBuffer both = ModuleServer::Collide({a, b});
        QCOMPARE(both.size(), a.size());
        for (std::size_t i = 0; i + 2 < both.size(); ++i) {
            QCOMPARE(both[i], static_cast<std::uint8_t>(a[i] & b[i]));
        }
        QVERIFY(!tvm::codec::CheckCRC(both, static_cast<std::int16_t>(both.size())));
    }

    // An unterminated line: each reply is followed 2 ms later by a run of 0xFF; line noise
    // comes only between frames.
    void floatingAndNoisyLine() {
        ServerOptions options;
        options.line.floating = true;
        options.line.noisePerSecond = 50;
        Make(options);
        Deliver(Frame("01 03 00 00 00 01"), 10);
        QVERIFY(line_->sent.size() >= 2);
        QCOMPARE(HexOf(line_->sent[0].bytes), HexOf(Frame("01 03 02 00 EB")));
        QCOMPARE(line_->sent[1].at - line_->sent[0].at, std::uint32_t{2});
        QVERIFY(line_->sent[1].bytes.size() >= 1 && line_->sent[1].bytes.size() <= 4);
        for (const std::uint8_t b : line_->sent[1].bytes) {
            QCOMPARE(b, std::uint8_t{0xFF});
        }
        line_->sent.clear();
        clock_->Advance(10'000);
        QVERIFY2(line_->sent.size() > 100, qPrintable(QString::number(line_->sent.size())));
        for (const auto& burst : line_->sent) {
            QVERIFY(burst.bytes.size() >= 1 && burst.bytes.size() <= 8);
        }
    }
};

QTEST_GUILESS_MAIN(TestModuleServer)
#include "tst_module_server.moc"
