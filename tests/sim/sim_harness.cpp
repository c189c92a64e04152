#include "sim_harness.h"

#include "tty_line.h"

#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace tvm::test {

QString SimProgram() {
    return QStringLiteral(TVM_SIM_PROGRAM);
}

SimProcess::SimProcess(QStringList args) : args_(std::move(args)) {}

SimProcess::~SimProcess() {
    if (process_.state() != QProcess::NotRunning) {
        Stop(SIGTERM, 3000);
    }
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

bool SimProcess::Start(int timeoutMs) {
    process_.start(SimProgram(), args_);
    if (!process_.waitForStarted(timeoutMs)) {
        error_ = QStringLiteral("cannot start %1: %2").arg(SimProgram(), process_.errorString());
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    while (timer.elapsed() < timeoutMs) {
        process_.waitForReadyRead(50);
        out += process_.readAllStandardOutput();
        stderr_ += process_.readAllStandardError();
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("link: ")) {
                link_ = QString::fromLocal8Bit(line.mid(6)).trimmed();
            }
            if (line.startsWith("ready: ")) {
                device_ = QString::fromLocal8Bit(line.mid(7)).section(QLatin1Char(' '), 0, 0);
                return true;
            }
        }
        if (process_.state() == QProcess::NotRunning) {
            error_ = QStringLiteral("the simulator exited (%1): %2")
                         .arg(process_.exitCode())
                         .arg(QString::fromLocal8Bit(stderr_));
            return false;
        }
    }
    error_ = QStringLiteral("the simulator did not get ready: %1").arg(QString::fromLocal8Bit(out));
    return false;
}

bool SimProcess::Stop(int sig, int timeoutMs) {
    if (process_.state() == QProcess::NotRunning) {
        return true;
    }
    ::kill(static_cast<pid_t>(process_.processId()), sig);
    const bool ended = process_.waitForFinished(timeoutMs);
    stderr_ += process_.readAllStandardError();
    return ended;
}

QString SimProcess::Stderr() {
    stderr_ += process_.readAllStandardError();
    return QString::fromLocal8Bit(stderr_);
}

namespace {
QString g_lastOpenError;
}  // namespace

QString PcLine::LastError() {
    return g_lastOpenError;
}

std::unique_ptr<PcLine> PcLine::Open(const QString& path, int baud, char parity, int stopBits) {
    tvm::TtyLine line;
    line.baud = baud;
    line.stopBits = stopBits;
    switch (parity) {
        case 'N':
            line.parity = tvm::TtyParity::None;
            break;
        case 'O':
            line.parity = tvm::TtyParity::Odd;
            break;
        case 'E':
            line.parity = tvm::TtyParity::Even;
            break;
        default:
            g_lastOpenError = QStringLiteral("no parity '%1'").arg(QLatin1Char(parity));
            return nullptr;
    }
    const int fd =
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        g_lastOpenError =
            QStringLiteral("open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    // As libmodbus does, a parity also enables the input parity check (INPCK), the one
    // trace of the parity that a pseudo-terminal keeps.
    std::string why;
    if (!tvm::ApplyRawTtyLine(fd, line, &why)) {
        g_lastOpenError = QStringLiteral("%1 does not take the settings: %2")
                              .arg(path, QString::fromStdString(why));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<PcLine>(new PcLine(fd));
}

PcLine::~PcLine() {
    ::close(fd_);
}

bool PcLine::Write(const ByteBuffer& bytes) {
    std::size_t done = 0;
    QElapsedTimer timer;
    timer.start();
    while (done < bytes.size() && timer.elapsed() < 2000) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
    return done == bytes.size();
}

ByteBuffer PcLine::Read(int maxMs, int quietMs) {
    ByteBuffer got;
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    while (total.elapsed() < maxMs && (got.empty() || quiet.elapsed() < quietMs)) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 5);
        std::array<std::uint8_t, 256> buf{};
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            quiet.restart();
        }
    }
    return got;
}

ByteBuffer PcLine::Transact(const ByteBuffer& request, int maxMs) {
    ::tcflush(fd_, TCIFLUSH);
    if (!Write(request)) {
        return {};
    }
    return Read(maxMs);
}

}  // namespace tvm::test
