// The tvm84h-sim program over real pseudo-terminals with real timers: the published link,
// the line-settings check through the terminal, restart, faults, the state file, automatic
// sending, serving an existing device, the link's removal on signals, and unsafe files: a
// state file that is no regular file, a full disk, a planted lock, an open port directory.
#include "byte_text.h"
#include "file_bytes.h"
#include "frame_codec.h"
#include "module_defaults.h"
#include "registers.h"
#include "pty_pair.h"
#include "sim_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>

using tvm::ByteBuffer;
using tvm::test::Frame;
using tvm::test::HexOf;
using tvm::test::PcLine;
using tvm::test::SimProcess;

using tvm::test::ReadFile;
using tvm::test::WriteFile;

namespace {

// A state file as a module stored it: station 9, temp-offset -1.0.
constexpr char kGoodState[] = R"({"address": 9, "tempOffset": -10})";

}  // namespace

class TestSimProgram : public QObject {
    Q_OBJECT

private slots:
    void linkIsPublishedAndRemovedOnSignal_data() {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGTERM") << int{SIGTERM};
        QTest::newRow("SIGINT") << int{SIGINT};
        QTest::newRow("SIGHUP") << int{SIGHUP};
        QTest::newRow("SIGQUIT") << int{SIGQUIT};
        QTest::newRow("SIGUSR1") << int{SIGUSR1};
        QTest::newRow("SIGUSR2") << int{SIGUSR2};
    }
    void linkIsPublishedAndRemovedOnSignal() {
        QFETCH(int, sig);
        QTemporaryDir dir;
        const QString ports = dir.filePath(QStringLiteral("ports"));  // created by the simulator
        SimProcess sim({"--port-dir", ports, "--com", "7", "--no-drift"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        const QString link = QDir(ports).filePath(QStringLiteral("COM7"));
        QCOMPARE(sim.Link(), link);
        QCOMPARE(QFileInfo(link).symLinkTarget(), sim.Device());

        auto pc = PcLine::Open(link, 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        // Request and reply from the module's protocol documentation.
        QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 00 00 01"))),
                 QStringLiteral("01 03 02 00 EB F8 0B"));
        pc.reset();

        QVERIFY(sim.Stop(sig));
        QCOMPARE(sim.Process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.Process().exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(!QFileInfo::exists(link + QStringLiteral(".lock")));
    }

    // A simulator killed outright (SIGKILL, a crash) leaves its link behind, and the next
    // pseudo-terminal often gets the same /dev/pts number, so the link looks alive. A new
    // simulator on the same number replaces it; the lock file tells it the old one is gone.
    void restartAfterKill() {
        QTemporaryDir dir;
        const QStringList args{"--port-dir", dir.path(), "--com", "7", "--no-drift"};
        const QString link = dir.filePath(QStringLiteral("COM7"));
        SimProcess killed(args);
        QVERIFY2(killed.Start(), qPrintable(killed.Error()));
        QVERIFY(killed.Stop(SIGKILL));
        QCOMPARE(QFileInfo(link).symLinkTarget(), killed.Device());  // left behind

        SimProcess again(args);
        QVERIFY2(again.Start(), qPrintable(again.Error()));
        QCOMPARE(QFileInfo(link).symLinkTarget(), again.Device());
        auto pc = PcLine::Open(link, 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 00 00 01"))),
                 QStringLiteral("01 03 02 00 EB F8 0B"));
    }

    // A link that a running simulator holds is not taken over: the second one refuses and
    // names the holder; the first goes on serving under its link.
    void liveLinkIsRefused() {
        QTemporaryDir dir;
        const QStringList args{"--port-dir", dir.path(), "--com", "7", "--no-drift"};
        const QString link = dir.filePath(QStringLiteral("COM7"));
        SimProcess first(args);
        QVERIFY2(first.Start(), qPrintable(first.Error()));
        SimProcess second(args);
        QVERIFY(!second.Start());
        QCOMPARE(second.Process().exitCode(), 1);
        QVERIFY2(second.Error().contains(QStringLiteral("another running simulator (pid %1)")
                                             .arg(first.Process().processId())),
                 qPrintable(second.Error()));
        QCOMPARE(QFileInfo(link).symLinkTarget(), first.Device());
        auto pc = PcLine::Open(link, 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 00 00 01"))),
                 QStringLiteral("01 03 02 00 EB F8 0B"));
        pc.reset();
        QVERIFY(first.Stop(SIGTERM));
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // The console closing and reopening the port must not upset the simulator (it keeps its
    // own slave handle, so the master never sees a hang-up).
    void survivesThePortBeingClosedAndReopened() {
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        for (int i = 0; i < 3; ++i) {
            auto pc = PcLine::Open(sim.Device(), 9600);
            QVERIFY2(pc, qPrintable(PcLine::LastError()));
            QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 01 00 01"))),
                     HexOf(Frame("01 03 02 00 01")));
        }
        QCOMPARE(sim.Process().state(), QProcess::Running);
    }

    // Entries the simulator did not make: a dangling link is replaced; a file, or a live
    // link that someone else made, is left alone (and so is the directory).
    void existingPortEntry_data() {
        QTest::addColumn<QString>("entry");
        QTest::newRow("dangling link is replaced") << "dangling";
        QTest::newRow("file is kept, simulator refuses") << "file";
        QTest::newRow("someone else's live link is kept, simulator refuses") << "link";
    }
    void existingPortEntry() {
        QFETCH(QString, entry);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("COM1"));
        if (entry == "dangling") {
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), path));
        } else if (entry == "link") {
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        SimProcess sim({"--port-dir", dir.path(), "--no-drift"});
        QCOMPARE(sim.Start(), entry == "dangling");
        if (entry == "dangling") {
            QCOMPARE(QFileInfo(path).symLinkTarget(), sim.Device());
            return;
        }
        QCOMPARE(sim.Process().exitCode(), 1);
        QVERIFY(sim.Error().contains(QStringLiteral("already exists")));
        if (entry == "link") {
            QCOMPARE(QFileInfo(path).symLinkTarget(), QStringLiteral("/dev/null"));
        } else {
            QVERIFY(QFileInfo(path).isFile());
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("COM1")});
    }

    // The PC side's settings are read through the terminal: only a match gets an answer.
    void lineSettingsSeenThroughTheTerminal_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<bool>("noise");
        QTest::addColumn<int>("expectedBytes");
        QTest::newRow("match 19200 8E1") << 19200 << "E" << 1 << false << 7;
        QTest::newRow("9600, silent") << 9600 << "E" << 1 << false << 0;
        QTest::newRow("9600, noise") << 9600 << "E" << 1 << true << 3;
        QTest::newRow("parity odd") << 19200 << "O" << 1 << false << 0;
        QTest::newRow("parity none") << 19200 << "N" << 1 << false << 0;
        QTest::newRow("two stop bits") << 19200 << "E" << 2 << false << 0;
    }
    void lineSettingsSeenThroughTheTerminal() {
        QFETCH(int, baud);
        QFETCH(QString, parity);
        QFETCH(int, stopBits);
        QFETCH(bool, noise);
        QFETCH(int, expectedBytes);
        QStringList args{"--baud", "19200", "--parity", "even", "--no-drift"};
        if (noise) {
            args << "--mismatch"
                 << "noise";
        }
        SimProcess sim(args);
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto pc = PcLine::Open(sim.Device(), baud, parity.at(0).toLatin1(), stopBits);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        const ByteBuffer got = pc->Transact(Frame("01 03 00 00 00 01"), 500);
        QCOMPARE(static_cast<int>(got.size()), expectedBytes);
        if (expectedBytes == 7) {
            QCOMPARE(HexOf(got), QStringLiteral("01 03 02 00 EB F8 0B"));
        }
    }

    // Line settings written through registers come into force with the restart; the echo of
    // the restart still leaves at the old settings.
    void restartAppliesLineSettings() {
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        {
            auto pc = PcLine::Open(sim.Device(), 9600);
            QVERIFY2(pc, qPrintable(PcLine::LastError()));
            for (const char* write :
                 {"01 06 00 03 00 06", "01 06 00 09 00 01", "01 06 00 08 00 01"}) {
                QCOMPARE(HexOf(pc->Transact(Frame(write))), HexOf(Frame(write)));
            }
            QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 03 00 01"))),
                     HexOf(Frame("01 03 02 00 06")));
            QCOMPARE(HexOf(pc->Transact(Frame("00 06 00 25 55 AA"))),
                     HexOf(Frame("00 06 00 25 55 AA")));
            QVERIFY(pc->Transact(Frame("01 03 00 03 00 01"), 400).empty());
        }
        auto pc = PcLine::Open(sim.Device(), 19200, 'O', 2);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 03 00 01"))), HexOf(Frame("01 03 02 00 06")));
    }

    void faultOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");  // hex; "noise+" = N noise bytes, then the reply
        QTest::addColumn<int>("noise");
        const QString reply = QStringLiteral("01 03 02 00 EB F8 0B");
        QTest::newRow("none") << QStringList{} << reply << 0;
        QTest::newRow("bad CRC") << QStringList{"--bad-crc"} << "01 03 02 00 EB F8 F4" << 0;
        QTest::newRow("no reply") << QStringList{"--no-reply"} << "" << 0;
        QTest::newRow("exception 6")
            << QStringList{"--exception", "6"} << HexOf(Frame("01 83 06")) << 0;
        QTest::newRow("noise 5") << QStringList{"--noise-before", "5"} << reply << 5;
        QTest::newRow("delay 300") << QStringList{"--reply-delay", "300"} << reply << 0;
        QTest::newRow("echo") << QStringList{"--echo"}
                              << HexOf(Frame("01 03 00 00 00 01")) + QLatin1Char(' ') + reply << 0;
    }
    void faultOptions() {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QFETCH(int, noise);
        SimProcess sim(args << "--no-drift");
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto pc = PcLine::Open(sim.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        const ByteBuffer got = pc->Transact(Frame("01 03 00 00 00 01"), 1500);
        const int replyBytes = expected.isEmpty() ? 0 : static_cast<int>(expected.size() + 1) / 3;
        QCOMPARE(static_cast<int>(got.size()), noise + replyBytes);
        QCOMPARE(HexOf(ByteBuffer(got.begin() + noise, got.end())), expected);
    }

    // Every second request is lost on the line: the module hears the first and the third.
    void loseEveryLosesThatRequest() {
        SimProcess sim({"--lose-every", "2", "--no-drift"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto pc = PcLine::Open(sim.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        const QString reply = QStringLiteral("01 03 02 00 EB F8 0B");
        QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 00 00 01"))), reply);
        QVERIFY(pc->Transact(Frame("01 03 00 00 00 01"), 400).empty());
        QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 00 00 01"))), reply);
    }

    // A reply split with gaps arrives in parts: a reader that stops at a 60 ms quiet time
    // sees the first part alone.
    void splitReplyArrivesInParts() {
        SimProcess sim({"--split", "2", "--split-gap", "250", "--no-drift"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto pc = PcLine::Open(sim.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        const ByteBuffer first = pc->Transact(Frame("01 03 00 00 00 01"), 1000);
        QCOMPARE(HexOf(first), QStringLiteral("01 03 02"));
        QCOMPARE(HexOf(pc->Read(1000)), QStringLiteral("00 EB F8 0B"));
    }

    // A reply nobody reads (the PC closed the port before it came) is not served to the next
    // opener; a reader that is merely slow still gets it.
    void unreadOutput_data() {
        QTest::addColumn<bool>("reopen");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("kept");
        QTest::newRow("port kept open, read after 900 ms") << false << 900 << true;
        QTest::newRow("port closed, reopened after 3.2 s") << true << 3200 << false;
    }
    void unreadOutput() {
        QFETCH(bool, reopen);
        QFETCH(int, waitMs);
        QFETCH(bool, kept);
        SimProcess sim({"--reply-delay", "200", "--no-drift"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto pc = PcLine::Open(sim.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        QVERIFY(pc->Write(Frame("01 03 00 00 00 01")));
        if (reopen) {
            pc.reset();
        }
        QTest::qWait(waitMs);  // unread bytes go after one to two checks (1 s apart)
        if (reopen) {
            pc = PcLine::Open(sim.Device(), 9600);
            QVERIFY2(pc, qPrintable(PcLine::LastError()));
        }
        QCOMPARE(HexOf(pc->Read(200)), kept ? QStringLiteral("01 03 02 00 EB F8 0B") : QString());
    }

    void autoSendOverTheLine() {
        SimProcess sim({"--auto-send", "1", "--no-drift", "--address", "3"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto pc = PcLine::Open(sim.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        QCOMPARE(HexOf(pc->Read(2500)), HexOf(Frame("03 03 04 00 EB 02 32")));
    }

    // Settings written over the bus survive a new start with the same state file.
    void stateFilePersists() {
        QTemporaryDir dir;
        const QString state = dir.filePath(QStringLiteral("module.json"));
        {
            SimProcess sim({"--state", state, "--no-drift"});
            QVERIFY2(sim.Start(), qPrintable(sim.Error()));
            QVERIFY(QFileInfo::exists(state));  // written at start
            auto pc = PcLine::Open(sim.Device(), 9600);
            QVERIFY2(pc, qPrintable(PcLine::LastError()));
            QVERIFY(!pc->Transact(Frame("01 06 00 04 FF F6")).empty());  // -1.0
            QVERIFY(!pc->Transact(Frame("01 06 00 01 00 09")).empty());
            QVERIFY(sim.Stop(SIGTERM));
        }
        QFile file(state);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject obj = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(obj.value(QStringLiteral("address")).toInt(), 9);
        QCOMPARE(obj.value(QStringLiteral("tempOffset")).toInt(), -10);

        SimProcess again({"--state", state, "--no-drift"});
        QVERIFY2(again.Start(), qPrintable(again.Error()));
        auto pc = PcLine::Open(again.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        QVERIFY(pc->Transact(Frame("01 03 00 04 00 01"), 400).empty());
        QCOMPARE(HexOf(pc->Transact(Frame("09 03 00 04 00 01"))), HexOf(Frame("09 03 02 FF F6")));
    }

    // Several modules on one line keep a state each, in --stations order; a file of another
    // number of modules is refused.
    void stateFileKeepsEachModule() {
        QTemporaryDir dir;
        const QString state = dir.filePath(QStringLiteral("line.json"));
        {
            SimProcess sim({"--state", state, "--no-drift", "--stations", "1,2"});
            QVERIFY2(sim.Start(), qPrintable(sim.Error()));
            auto pc = PcLine::Open(sim.Device(), 9600);
            QVERIFY2(pc, qPrintable(PcLine::LastError()));
            QVERIFY(!pc->Transact(Frame("02 06 00 04 FF F6")).empty());  // -1.0 at station 2
            QVERIFY(sim.Stop(SIGTERM));
        }
        QFile file(state);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray modules =
            QJsonDocument::fromJson(file.readAll()).object().value("modules").toArray();
        QCOMPARE(modules.size(), 2);
        QCOMPARE(modules[0].toObject().value("tempOffset").toInt(), 0);
        QCOMPARE(modules[1].toObject().value("tempOffset").toInt(), -10);
        QCOMPARE(modules[1].toObject().value("address").toInt(), 2);

        SimProcess again({"--state", state, "--no-drift", "--stations", "1,2"});
        QVERIFY2(again.Start(), qPrintable(again.Error()));
        auto pc = PcLine::Open(again.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        QCOMPARE(HexOf(pc->Transact(Frame("02 03 00 04 00 01"))), HexOf(Frame("02 03 02 FF F6")));
        QCOMPARE(HexOf(pc->Transact(Frame("01 03 00 04 00 01"))), HexOf(Frame("01 03 02 00 00")));
        QVERIFY(again.Stop(SIGTERM));

        SimProcess three({"--state", state, "--stations", "1-3"});
        QVERIFY(!three.Start());
        QVERIFY2(three.Error().contains(QStringLiteral("holds 2 module(s), the command line "
                                                       "names 3")),
                 qPrintable(three.Error()));
    }

    // Each module its own random identifier, from the instance's seed and its station;
    // --random-id still sets every module's.
    void randomIdPerModule_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<int>>("ids");  // of stations 1, 2, 3
        using tvm::sim::RandomIdFor;
        QTest::newRow("seed 5") << QStringList{"--seed", "5"}
                                << QList<int>{RandomIdFor(5, 1), RandomIdFor(5, 2), RandomIdFor(5, 3)};
        QTest::newRow("seed 6") << QStringList{"--seed", "6"}
                                << QList<int>{RandomIdFor(6, 1), RandomIdFor(6, 2), RandomIdFor(6, 3)};
        QTest::newRow("--random-id") << QStringList{"--seed", "5", "--random-id", "4711"}
                                     << QList<int>{4711, 4711, 4711};
    }
    void randomIdPerModule() {
        QFETCH(QStringList, args);
        QFETCH(QList<int>, ids);
        SimProcess sim(QStringList{"--no-drift", "--stations", "1-3"} + args);
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto pc = PcLine::Open(sim.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        for (int station = 1; station <= 3; ++station) {
            const ByteBuffer reply = pc->Transact(
                Frame(QStringLiteral("%1 03 00 %2 00 01")
                          .arg(station, 2, 16, QLatin1Char('0'))
                          .arg(int{tvm::device::kRegRandomId}, 2, 16, QLatin1Char('0'))
                          .toLatin1()
                          .constData()));
            QCOMPARE(reply.size(), std::size_t{7});
            QCOMPARE(reply[3] << 8 | reply[4], ids[station - 1]);
        }
    }

    void corruptStateFileIsRefused() {
        QTemporaryDir dir;
        const QString state = dir.filePath(QStringLiteral("module.json"));
        QFile file(state);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"parity": 7})");
        file.close();
        SimProcess sim({"--state", state});
        QVERIFY(!sim.Start());
        QCOMPARE(sim.Process().exitCode(), 1);
        QVERIFY(sim.Error().contains(QStringLiteral("parity")));
    }

    // A state file that is no regular file of a sane size is refused with the reason, at
    // once: /dev/zero would be read until memory runs out and a FIFO would wait for a writer.
    // A link, even to a good state file, is not followed: the file may lie where others can
    // plant one.
    void unfitStateFileIsRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("/dev/zero") << "zero"
                                   << "not a regular file (a character device)";
        QTest::newRow("FIFO with no writer") << "fifo"
                                             << "not a regular file (a FIFO)";
        QTest::newRow("directory") << "dir"
                                   << "not a regular file (a directory)";
        QTest::newRow("2 MiB") << "big"
                               << "larger than 1 MiB";
        QTest::newRow("link to a good state file") << "link"
                                                   << "a symbolic link, not a regular file";
    }
    void unfitStateFileIsRefused() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QString state = dir.filePath(QStringLiteral("module.json"));
        const QString good = dir.filePath(QStringLiteral("good.json"));
        QVERIFY(WriteFile(good, kGoodState));
        if (kind == "zero") {
            state = QStringLiteral("/dev/zero");
        } else if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(state).constData(), 0600), 0);
        } else if (kind == "dir") {
            QVERIFY(QDir().mkdir(state));
        } else if (kind == "big") {
            QByteArray big(kGoodState);
            big.append(QByteArray(2 * 1024 * 1024 - big.size(), ' '));
            QVERIFY(WriteFile(state, big));
        } else {
            QVERIFY(QFile::link(good, state));
        }
        SimProcess sim({"--state", state, "--no-drift"});
        // Generous: a refusal takes milliseconds; a simulator still running after this is
        // reading or waiting, and fails the row.
        QVERIFY(!sim.Start(20000));
        QCOMPARE(sim.Process().state(), QProcess::NotRunning);
        QCOMPARE(sim.Process().exitCode(), 1);
        QVERIFY2(sim.Error().contains(state + QStringLiteral(": ") + reason),
                 qPrintable(sim.Error()));
        QCOMPARE(ReadFile(good), QByteArray(kGoodState));
    }

    // On a full disk (here: the file size limit) the state file keeps its last good content
    // through every save the simulator tries, and the simulator says why and serves on.
    void stateOnAFullDiskKeepsTheOldOne() {
        QTemporaryDir dir;
        const QString state = dir.filePath(QStringLiteral("module.json"));
        QVERIFY(WriteFile(state, kGoodState));
        SimProcess sim({"--state", state, "--no-drift"});
        // SIGXFSZ at its default, as a shell leaves it: the simulator must not die of it.
        sim.Process().setChildProcessModifier([] {
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{16, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));  // saved at start: refused
        auto pc = PcLine::Open(sim.Device(), 9600);
        QVERIFY2(pc, qPrintable(PcLine::LastError()));
        // Station 9 from the state file; temp-offset = +0.5, saved again: refused again.
        QCOMPARE(HexOf(pc->Transact(Frame("09 06 00 04 00 05"))),
                 HexOf(Frame("09 06 00 04 00 05")));
        QCOMPARE(HexOf(pc->Transact(Frame("09 03 00 04 00 01"))), HexOf(Frame("09 03 02 00 05")));
        QVERIFY(sim.Stop(SIGTERM));
        QCOMPARE(sim.Process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(sim.Stderr().count(state + QStringLiteral(": File too large")) >= 2,
                 qPrintable(sim.Stderr()));
        QCOMPARE(ReadFile(state), QByteArray(kGoodState));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"module.json"});  // no temporary file left behind
    }

    // A planted COM<n>.lock, which would lead the simulator's record (its pid and device) into
    // any file of the user's, is refused and the file left untouched; so is a port directory
    // that anyone may change. A sticky one, as /tmp, is fine while the entries are the user's.
    void unsafePortEntriesAreRefused_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");  // "": the simulator starts
        QTest::newRow("lock planted as a symbolic link")
            << "symlink"
            << "COM2.lock is a symbolic link, which is never followed";
        QTest::newRow("lock planted as a hard link") << "hardlink"
                                                     << "COM2.lock is not a plain file of your own";
        QTest::newRow("directory writable by all") << "0777"
                                                   << "is writable by other users and not sticky";
        QTest::newRow("sticky directory writable by all") << "1777"
                                                          << "";
    }
    void unsafePortEntriesAreRefused() {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString ports = dir.filePath(QStringLiteral("ports"));
        QVERIFY(QDir().mkdir(ports));
        const QString victim = dir.filePath(QStringLiteral("victim"));
        QVERIFY(WriteFile(victim, "precious\n"));
        const QByteArray lock =
            QFile::encodeName(QDir(ports).filePath(QStringLiteral("COM2.lock")));
        const QByteArray local = QFile::encodeName(ports);
        if (setup == "symlink") {
            QCOMPARE(::symlink(QFile::encodeName(victim).constData(), lock.constData()), 0);
        } else if (setup == "hardlink") {
            QCOMPARE(::link(QFile::encodeName(victim).constData(), lock.constData()), 0);
        } else {
            QCOMPARE(::chmod(local.constData(), setup == "0777" ? 0777 : 01777), 0);
        }
        SimProcess sim({"--port-dir", ports, "--com", "2", "--no-drift"});
        const bool started = sim.Start(20000);
        QCOMPARE(ReadFile(victim), QByteArray("precious\n"));
        if (reason.isEmpty()) {
            QVERIFY2(started, qPrintable(sim.Error()));
            QCOMPARE(QFileInfo(sim.Link()).symLinkTarget(), sim.Device());
            return;
        }
        QVERIFY(!started);
        QCOMPARE(sim.Process().state(), QProcess::NotRunning);
        QCOMPARE(sim.Process().exitCode(), 1);
        QVERIFY2(sim.Error().contains(reason), qPrintable(sim.Error()));
        QVERIFY(!QFileInfo::exists(QDir(ports).filePath(QStringLiteral("COM2"))));
    }

    // --device serves an existing terminal (here the slave of a pair the test holds): the
    // simulator sets it to the module's settings and switches it on restart.
    void servesAnExistingDevice() {
        tvm::test::PtyPair pair;
        QVERIFY(pair.ok());
        SimProcess sim(
            {"--device", QString::fromStdString(pair.SlavePath()), "--no-drift", "--baud", "4800",
             "--random-id", "0x3A7C"});
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        auto line = pair.Line();
        QVERIFY(line.ok);
        QCOMPARE(line.baud, 4800L);
        QCOMPARE(line.stopBits, 1);

        QVERIFY(pair.Write(Frame("01 03 00 21 00 01")));
        QCOMPARE(HexOf(pair.Read(7, 2000)), HexOf(Frame("01 03 02 3A 7C")));
        for (const char* write :
             {"01 06 00 03 00 07", "01 06 00 08 00 01", "01 06 00 09 00 02", "01 06 00 25 55 AA"}) {
            QVERIFY(pair.Write(Frame(write)));
            QCOMPARE(HexOf(pair.Read(8, 2000)), HexOf(Frame(write)));
        }
        QTest::qWait(100);
        line = pair.Line();
        QCOMPARE(line.baud, 38400L);
        QCOMPARE(line.stopBits, 2);
        QCOMPARE(line.parity, 'E');  // through INPCK: the pair's master reads it like the sim
    }

    void helpAndBadOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("text");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "0x7F00";
        QTest::newRow("43000") << QStringList{"--baud", "43000"} << 2 << "--baud";
        QTest::newRow("unknown option") << QStringList{"--nope"} << 2 << "nope";
        // The console looks at COM1 to COM100.
        QTest::newRow("--com 101") << QStringList{"--com", "101"} << 2 << "from 1 to 100";
        QTest::newRow("--com 255") << QStringList{"--com", "255"} << 2 << "COM1 to COM100";
        QTest::newRow("--com 0") << QStringList{"--com", "0"} << 2 << "from 1 to 100";
    }
    void helpAndBadOptions() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, text);
        QProcess p;
        p.start(tvm::test::SimProgram(), args);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), exitCode);
        const QString out =
            QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
        QVERIFY2(out.contains(text), qPrintable(out));
    }
};

QTEST_GUILESS_MAIN(TestSimProgram)
#include "tst_sim_program.moc"
