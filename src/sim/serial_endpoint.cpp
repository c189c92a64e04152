#include "serial_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tvm::sim {
namespace {

QString Errno(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

void SetCloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

bool HungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Raw at line's settings (see ApplyRawTtyLine).
bool ConfigureRaw(int fd, const LineSettings& line, QString* error) {
    std::string why;
    if (!ApplyRawTtyLine(fd, line, &why)) {
        *error = QString::fromStdString(why);
        return false;
    }
    return true;
}

bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// ---- FdEndpoint

FdEndpoint::FdEndpoint(int fd, QObject* parent)
    : QObject(parent), fd_(fd), notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, &FdEndpoint::OnReadable);
}

FdEndpoint::~FdEndpoint() {
    notifier_->setEnabled(false);
    ::close(fd_);
}

void FdEndpoint::OnReadable() {
    std::array<std::uint8_t, 512> buf{};
    ByteBuffer got;
    while (true) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // A terminal in raw mode with VMIN = 0 reads 0 bytes when nothing is there; only a
        // hang-up or error flag means the device is gone.
        if (n == 0 && !HungUp(fd_)) {
            break;
        }
        // Stop watching the descriptor so the event loop does not spin on it.
        const QString why = n == 0 ? QStringLiteral("hang-up") : Errno("read");
        notifier_->setEnabled(false);
        if (!got.empty()) {
            emit BytesReceived(got);
        }
        emit Lost(why);
        return;
    }
    if (!got.empty()) {
        emit BytesReceived(got);
    }
}

void FdEndpoint::Write(const ByteBuffer& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // full or gone: the rest is lost, as on a line nobody drains
        }
    }
}

// ---- PtyEndpoint

PtyEndpoint::PtyEndpoint(int master, int slave, QString slavePath)
    : FdEndpoint(master, nullptr), slave_(slave), slavePath_(std::move(slavePath)) {
    connect(&staleTimer_, &QTimer::timeout, this, &PtyEndpoint::DropStaleInput);
    staleTimer_.start(kStaleInputMs);
}

PtyEndpoint::~PtyEndpoint() {
    ::close(slave_);
}

std::unique_ptr<PtyEndpoint> PtyEndpoint::Create(const LineSettings& initial, QString* error) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        *error = Errno("posix_openpt");
        return nullptr;
    }
    SetCloexec(master);
    std::array<char, 128> name{};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name.data(), name.size()) != 0) {
        *error = Errno("pseudo-terminal setup");
        ::close(master);
        return nullptr;
    }
    const int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        *error = Errno("open slave");
        ::close(master);
        return nullptr;
    }
    if (!ConfigureRaw(slave, initial, error) || !SetNonBlocking(master)) {
        if (error->isEmpty()) {
            *error = Errno("fcntl");
        }
        ::close(slave);
        ::close(master);
        return nullptr;
    }
    return std::unique_ptr<PtyEndpoint>(
        new PtyEndpoint(master, slave, QString::fromLocal8Bit(name.data())));
}

std::optional<LineSettings> PtyEndpoint::PeerSettings() {
    return ReadTtyLine(fd());
}

void PtyEndpoint::DropStaleInput() {
    // What the module wrote waits in the slave's input queue. A program that has the slave
    // open takes the bytes within its poll time. Bytes that were already waiting at the
    // previous check, with nothing at all taken since, have no reader: they would greet the
    // next opener as stale data, so they go. Taken = written - waiting (dropped counts as
    // taken), so bytes wait one to two check periods before they are dropped.
    int pending = 0;
    if (::ioctl(slave_, FIONREAD, &pending) != 0) {
        return;
    }
    const std::uint64_t consumed = written() - static_cast<std::uint64_t>(pending);
    if (pending > 0 && lastPending_ > 0 && consumed == lastConsumed_) {
        ::tcflush(slave_, TCIFLUSH);
        lastConsumed_ = written();
        lastPending_ = 0;
        return;
    }
    lastConsumed_ = consumed;
    lastPending_ = pending;
}

// ---- DeviceEndpoint

std::unique_ptr<DeviceEndpoint> DeviceEndpoint::Open(const QString& path, const LineSettings& line,
                                                     QString* error) {
    const QByteArray local = path.toLocal8Bit();
    const int fd = ::open(local.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno(local.constData());
        return nullptr;
    }
    if (::isatty(fd) == 0) {
        *error = QStringLiteral("%1 is not a terminal device").arg(path);
        ::close(fd);
        return nullptr;
    }
    if (!ConfigureRaw(fd, line, error)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<DeviceEndpoint>(new DeviceEndpoint(fd));
}

void DeviceEndpoint::ApplyLine(const LineSettings& line) {
    QString error;
    ::tcdrain(fd());  // the echo at the old settings leaves first
    ConfigureRaw(fd(), line, &error);
}

}  // namespace tvm::sim
