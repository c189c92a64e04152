// The files of the tvm84h program, run as a real process against the simulator: a save or a
// watch log that cannot be written (a file size limit set in the child, /dev/full, a path
// under a file, a FIFO) fails with the system's reason and a non-zero exit, and a failed save
// leaves the earlier profile whole; a profile that is no regular file of a sane size is refused
// with the reason, promptly.
#include "file_bytes.h"
#include "sim_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

using tvm::test::SimProcess;

using tvm::test::ReadFile;
using tvm::test::WriteFile;

namespace {

// A profile the tool wrote earlier, which a failed save must leave as it is.
constexpr char kGoodProfile[] =
    R"({"device": "TVM84-H", "settings": {"led": "off", "temp-offset": -0.5}})";

struct Result {
    int code = -1;  // -1: ended by a signal; -2: still running after the time allowed
    QString err;
};

// One run of tvm84h. With fileSizeLimit > 0 it runs under that limit (ulimit -f) with
// SIGXFSZ at its default, so a program that does not ignore the signal is killed by it.
Result Tool(const QStringList& args, rlim_t fileSizeLimit = 0) {
    QProcess p;
    // Standard output is a pipe, which the limit does not reach.
    if (fileSizeLimit > 0) {
        p.setChildProcessModifier([fileSizeLimit] {
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{fileSizeLimit, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    }
    p.start(QStringLiteral(TVM84H_PROGRAM), args);
    // Generous: a refusal takes milliseconds; a program reading /dev/zero or waiting on a FIFO
    // fails the row instead of hanging the test.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return {-2, QString::fromUtf8(p.readAllStandardError())};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardError())};
}

}  // namespace

class TstCliFiles : public QObject {
    Q_OBJECT
private slots:
    void init();
    void failedWritesSayWhyAndLoseNothing_data();
    void failedWritesSayWhyAndLoseNothing();
    void unfitProfilesAreRefused_data();
    void unfitProfilesAreRefused();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString ports_;
};

void TstCliFiles::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    ports_ = dir_->filePath(QStringLiteral("ports"));
    QVERIFY(QDir().mkpath(ports_));
    qputenv("TVM84H_PORT_DIR", ports_.toLocal8Bit());
}

void TstCliFiles::failedWritesSayWhyAndLoseNothing_data() {
    // %f: dir/profile.json, holding kGoodProfile (or a FIFO) before the run.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("sizeLimit");  // bytes; 0: none
    QTest::addColumn<bool>("fifo");      // %f is a FIFO
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");  // %f as above
    QTest::addColumn<bool>("keeps");       // %f still holds kGoodProfile afterwards
    // Above what opening the port writes (its lock), below the 380-byte profile.
    const int limit = 200;
    const QStringList watch{"watch", "-n", "20", "-i", "0", "-f", "csv", "-o"};
    QTest::newRow("save over a good profile, past the file size limit")
        << QStringList{"save", "%f"} << limit << false << 1 << "%f: File too large; nothing saved"
        << true;
    QTest::newRow("save under a file") << QStringList{"save", "%f/profile.json"} << 0 << false << 1
                                       << "%f/profile.json: Not a directory; nothing saved" << true;
    QTest::newRow("save onto a FIFO") << QStringList{"save", "%f"} << 0 << true << 1
                                      << "%f: not a regular file (a FIFO); nothing saved" << false;
    QTest::newRow("save with an empty file name")
        << QStringList{"save", ""} << 0 << false << 2
        << "save: the file argument is empty; name the profile to write" << true;
    QTest::newRow("watch -o past the file size limit")
        << (watch + QStringList{"%f"}) << limit << false << 1
        << "%f: cannot be written: File too large" << false;
    QTest::newRow("watch -o on a full disk")
        << (watch + QStringList{"/dev/full"}) << 0 << false << 1
        << "/dev/full: cannot be written: No space left on device" << true;
    QTest::newRow("watch -o under a file")
        << (watch + QStringList{"%f/log.csv"}) << 0 << false << 1
        << "%f/log.csv: cannot be written: Not a directory" << true;
}

void TstCliFiles::failedWritesSayWhyAndLoseNothing() {
    QFETCH(QStringList, args);
    QFETCH(int, sizeLimit);
    QFETCH(bool, fifo);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(bool, keeps);
    const QString file = dir_->filePath(QStringLiteral("profile.json"));
    if (fifo) {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else {
        QVERIFY(WriteFile(file, kGoodProfile));
    }
    SimProcess sim({"--port-dir", ports_, "--com", "3", "--no-drift"});
    QVERIFY2(sim.Start(), qPrintable(sim.Error()));
    for (QString& a : args) {
        a.replace(QStringLiteral("%f"), file);
    }
    const Result r = Tool(args + QStringList{"-p", "COM3"}, static_cast<rlim_t>(sizeLimit));
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QCOMPARE(r.err,
             QStringLiteral("tvm84h: %1\n").arg(message.replace(QStringLiteral("%f"), file)));
    if (keeps) {
        QCOMPARE(ReadFile(file), QByteArray(kGoodProfile));
    }
    if (fifo) {
        QVERIFY(QFileInfo::exists(file) && !QFileInfo(file).isFile());  // still the FIFO
    }
    // No temporary file left beside it.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{"profile.json"});
}

void TstCliFiles::unfitProfilesAreRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");  // %f: the profile's path
    QTest::newRow("link to /dev/zero") << "zero"
                                       << "tvm84h: %f: not a regular file (a character "
                                          "device)\n";
    QTest::newRow("FIFO with no writer") << "fifo"
                                         << "tvm84h: %f: not a regular file (a FIFO)\n";
    // Refused by the command line's own check before the profile is looked at.
    QTest::newRow("directory") << "dir"
                               << "file: File is actually a directory: %f\n";
    QTest::newRow("2 MiB") << "big"
                           << "tvm84h: %f: larger than 1 MiB\n";
}

void TstCliFiles::unfitProfilesAreRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    const QString file = dir_->filePath(QStringLiteral("profile.json"));
    if (kind == "zero") {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), file));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (kind == "dir") {
        QVERIFY(QDir().mkdir(file));
    } else {
        // A valid profile padded with spaces: only its size is wrong.
        QByteArray big(kGoodProfile);
        big.append(QByteArray(2 * 1024 * 1024 - big.size(), ' '));
        QVERIFY(WriteFile(file, big));
    }
    // No simulator: the profile is read before the port is opened.
    const Result r = Tool({"apply", file, "-p", "COM3", "-s", "1"});
    QVERIFY2(r.code == 2, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.err.startsWith(message.replace(QStringLiteral("%f"), file)), qPrintable(r.err));
}

QTEST_GUILESS_MAIN(TstCliFiles)
#include "tst_cli_files.moc"
