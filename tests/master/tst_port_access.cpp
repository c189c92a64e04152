// What the tool says when a port does not open: the serial library's reason in the window's
// words, with the tool's advice, for what stands behind the name given: a file that is no
// serial port, a name with no device, a pseudo-terminal that someone else holds, one this
// user may not open. The tool's own path (ParsePort, PortAccess, OpenLine) over real files.
#include "as_nobody.h"
#include "line.h"
#include "port_access.h"
#include "pty_pair.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using namespace tvm;
using namespace tvm::master;
using tvm::test::PtyPair;

Q_DECLARE_METATYPE(tvm::master::OpenProblem)

namespace {

const QString kInUseAdvice =
    u"; close it there (a terminal program, the console window, another tvm84h) and try again"_s;

// The tool opening text as --port at 9600 8N1; the diagnosis when that fails.
std::optional<OpenDiagnosis> OpenAsTheToolDoes(const QString& text) {
    const auto choice = ParsePort(text);
    if (!choice) {
        return std::nullopt;
    }
    PortAccess access(*choice);
    if (OpenLine(access.Pcomm(), access.Number(), LineSettings{}) == kSioOk) {
        return std::nullopt;
    }
    return DiagnoseOpenFailure(access.Pcomm(), access.Number(), access.Label());
}

}  // namespace

class TstPortAccess : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void openFailureMessage_data();
    void openFailureMessage();
    void permissionDeniedNamesTheGroup();
    void lockFileOfAnEndedProgram();
};

void TstPortAccess::cleanup() {
    qunsetenv(PortMap::kPortDirEnv);
}

void TstPortAccess::openFailureMessage_data() {
    QTest::addColumn<QString>("target");  // what stands behind the port
    QTest::addColumn<QString>("port");    // --port; <device>: the file or the pty's slave
    QTest::addColumn<OpenProblem>("problem");
    QTest::addColumn<QString>("message");  // <device> as in port; <ENOTTY>: the system's words
    QTest::newRow("/dev/null: no terminal, the system's words")
        << "null"
        << "/dev/null" << OpenProblem::Refused << u"/dev/null: cannot be opened: <ENOTTY>"_s;
    QTest::newRow("a regular file: no terminal, the system's words")
        << "file"
        << "<device>" << OpenProblem::Refused << u"<device>: cannot be opened: <ENOTTY>"_s;
    QTest::newRow("a path with nothing there")
        << "none"
        << "/nonexistent/ttyUSB9" << OpenProblem::DeviceMissing
        << u"/nonexistent/ttyUSB9: no such device; plug the adapter in, or check the name"_s;
    QTest::newRow("COM3 links to an unplugged adapter")
        << "dangling"
        << "COM3" << OpenProblem::DeviceMissing
        << u"COM3 (/nonexistent/ttyUSB9): no such device; plug the adapter in, or check the name"_s;
    QTest::newRow("COM3 held by another instance of the serial library")
        << "layer"
        << "com3" << OpenProblem::Busy
        << u"COM3 (<device>): in use by another program"_s + kInUseAdvice;
    QTest::newRow("a device path another program holds with flock")
        << "flock"
        << "<device>" << OpenProblem::Busy
        << u"<device>: in use by another program"_s + kInUseAdvice;
}

void TstPortAccess::openFailureMessage() {
    QFETCH(QString, target);
    QFETCH(QString, port);
    QFETCH(OpenProblem, problem);
    QFETCH(QString, message);
    QTemporaryDir ports;
    QVERIFY(ports.isValid());
    qputenv(PortMap::kPortDirEnv, QFile::encodeName(ports.path()));
    QTemporaryFile file;
    PtyPair pty;
    QVERIFY(pty.ok());
    QString device = QString::fromStdString(pty.SlavePath());
    std::unique_ptr<QtPComm> holder;
    int flockFd = -1;
    if (target == "file") {
        QVERIFY(file.open());
        device = QFileInfo(file.fileName()).canonicalFilePath();
    } else if (target == "dangling") {
        QVERIFY(QFile::link(u"/nonexistent/ttyUSB9"_s, ports.filePath(u"COM3"_s)));
    } else if (target == "layer") {
        QVERIFY(!pty.Publish(ports.path().toStdString(), 3).empty());
        holder = std::make_unique<QtPComm>();
        QCOMPARE(holder->sio_open(3), kSioOk);
    } else if (target == "flock") {
        flockFd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(flockFd >= 0);
        QCOMPARE(::flock(flockFd, LOCK_EX | LOCK_NB), 0);
    }
    const QString name = u"<device>"_s;
    const std::optional<OpenDiagnosis> d = OpenAsTheToolDoes(port.replace(name, device));
    if (flockFd >= 0) {
        ::close(flockFd);
    }
    QVERIFY(d);
    QCOMPARE(QString::fromStdString(d->message),
             message.replace(name, device)
                 .replace(u"<ENOTTY>"_s, QString::fromLocal8Bit(std::strerror(ENOTTY))));
    QCOMPARE(d->problem, problem);
}

// A user the device shuts out is told which group to join and how. Run in a child that drops
// to an unprivileged user (root passes every permission check).
void TstPortAccess::permissionDeniedNamesTheGroup() {
    PtyPair pty;
    QVERIFY(pty.ok());
    const QString slave = QString::fromStdString(pty.SlavePath());
    if (::geteuid() != 0) {
        QVERIFY(::chmod(pty.SlavePath().c_str(), 0) == 0);  // our own pty: shut ourselves out
    }
    const std::optional<QByteArray> result = tvm::test::RunAsNobody([&slave] {
        const std::optional<OpenDiagnosis> d = OpenAsTheToolDoes(slave);
        return d ? QByteArray::number(static_cast<int>(d->problem)) + '\n' + d->message.c_str()
                 : QByteArray();
    });
    QVERIFY(result && !result->isEmpty());
    const QByteArray& got = *result;
    const qsizetype cut = got.indexOf('\n');
    QVERIFY(cut > 0);
    QCOMPARE(got.left(cut).toInt(), static_cast<int>(OpenProblem::PermissionDenied));
    const QString owner = QFileInfo(slave).group();
    const QString group = owner.isEmpty() || owner == u"root"_s ? u"dialout"_s : owner;
    QCOMPARE(QString::fromUtf8(got.mid(cut + 1)),
             slave + u": permission denied \u2014 add your user to the group "_s + group +
                 u" and log in again (sudo usermod -aG "_s + group + u" $USER)"_s);
}

// A lock file whose program has ended (killed, or its terminal closed under it): this user's
// own is taken over, as nothing holds the port; another user's, which this one may not remove
// from the sticky lock directory, is named with the way out instead of "in use".
void TstPortAccess::lockFileOfAnEndedProgram() {
    if (::geteuid() != 0) {
        QSKIP("needs root: the lock file must belong to another user than the one opening");
    }
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(::chmod(pty.SlavePath().c_str(), 0666) == 0);
    const QString slave = QString::fromStdString(pty.SlavePath());
    const QString lockPath = u"/run/lock/LCK.."_s + slave.mid(5).replace(u'/', u'_');
    if (!QFileInfo(u"/run/lock"_s).isDir()) {
        QSKIP("no /run/lock on this machine");
    }
    // A lock file as Qt Serial Port writes it, left by a process that ended holding it.
    pid_t ended = 0;
    const auto plant = [&lockPath, &ended] {
        ended = ::fork();
        if (ended == 0) {
            QLockFile lock(lockPath);
            _exit(lock.tryLock(0) ? 0 : 1);  // ends without unlocking
        }
        int status = 0;
        return ended > 0 && ::waitpid(ended, &status, 0) == ended && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    struct Remove {
        QString path;
        ~Remove() { QFile::remove(path); }
    } removeAtEnd{lockPath};

    // Root's own lock file (the one opening may remove it): the port opens.
    QVERIFY(plant());
    QVERIFY(!OpenAsTheToolDoes(slave));

    // Root's lock file, opened by another user.
    QVERIFY(plant());
    const std::optional<QByteArray> result = tvm::test::RunAsNobody([&slave] {
        const std::optional<OpenDiagnosis> d = OpenAsTheToolDoes(slave);
        return d ? QByteArray(d->message.c_str()) : QByteArray("opened");
    });
    QVERIFY(result);
    QCOMPARE(QString::fromUtf8(*result),
             slave + u": held by the lock file "_s + lockPath +
                 u", which a program that has ended left behind (process "_s +
                 QString::number(ended) + u", user root); it is not in use: remove the file "_s +
                 u"(sudo rm "_s + lockPath + u") and try again"_s);
}

QTEST_GUILESS_MAIN(TstPortAccess)
#include "tst_port_access.moc"
