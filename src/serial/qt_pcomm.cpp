#include "qt_pcomm.h"

#include "global.h"
#include "tty_line.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tvm {

struct QtPComm::OpenPort {
    std::unique_ptr<QSerialPort> serial;
    QString device;   // the device path, links resolved
    int lockFd = -1;  // Unix: the handle that holds the flock
    std::uint64_t id = 0;
    std::int32_t writeTimeoutMs = kDefaultWriteTimeoutMs;
    bool checkPending = false;  // a deferred vanish check is queued
};

namespace {

#ifdef Q_OS_UNIX
// Events on fd right now (no waiting); POLLNVAL when fd is not valid.
short PollNow(int fd, short events) {
    pollfd p{fd, events, 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? p.revents : 0;
}

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
#endif

// True when the device has vanished: the system hung the line up (Unix) or Qt reports the
// resource gone.
bool HungUp(QSerialPort& serial) {
#ifdef Q_OS_UNIX
    return (PollNow(static_cast<int>(serial.handle()), POLLIN) & kGone) != 0;
#else
    return serial.error() == QSerialPort::ResourceError;
#endif
}

// A pseudo-terminal and some adapters have no modem lines: DTR/RTS cannot be set and need
// not be.
bool HasNoModemLines([[maybe_unused]] QSerialPort& serial) {
#ifdef Q_OS_UNIX
    int bits = 0;
    if (::ioctl(static_cast<int>(serial.handle()), TIOCMGET, &bits) == 0) {
        return false;
    }
    return errno == ENOTTY || errno == EINVAL || errno == ENOTSUP;
#else
    return false;
#endif
}

// Closes Qt's handle, then the lock handle: the device is let go only after Qt's lock file
// is gone, since Qt closes the handle first, and a device freed in between (a pty number
// handed to someone else at once) would find the old lock still there.
void CloseSerial(QSerialPort& serial, int& lockFd) {
    serial.close();
#ifdef Q_OS_UNIX
    if (lockFd >= 0) {
        ::close(lockFd);
    }
#endif
    lockFd = -1;
}

#ifdef Q_OS_UNIX
// Why the system refused to open device (errno from open(2)).
OpenFailureReason ReasonOfErrno(int error, const QString& device) {
    OpenFailureReason why;
    why.device = device;
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            why.kind = OpenFailure::kPermission;
            why.group = QFileInfo(device).group();
            break;
        case EBUSY:  // TIOCEXCL of another program
            why.kind = OpenFailure::kInUse;
            break;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case EIO:  // a port with no hardware behind it (ttyS without a UART)
            why.kind = OpenFailure::kNoDevice;
            break;
        default:
            why.kind = OpenFailure::kFailed;
            why.detail = QString::fromLocal8Bit(std::strerror(error));
            break;
    }
    return why;
}
#endif

// Why Qt refused to open device.
OpenFailureReason ReasonOfQt(const QSerialPort& serial, const QString& device) {
    OpenFailureReason why;
    why.device = device;
    switch (serial.error()) {
        case QSerialPort::PermissionError:
            // On Unix the device itself has already let us in: what is left is the lock file
            // of another program. On Windows: held by another program.
            why.kind = OpenFailure::kInUse;
            break;
        case QSerialPort::DeviceNotFoundError:
            why.kind = OpenFailure::kNoDevice;
            break;
        default:
            why.kind = OpenFailure::kFailed;
            why.detail = serial.errorString();
            break;
    }
    return why;
}

#ifdef Q_OS_UNIX
// The lock file Qt Serial Port keeps for device ("/dev/ttyUSB0" -> ".../LCK..ttyUSB0",
// "/dev/pts/3" -> ".../LCK..pts_3") when its first line names a process that no longer runs:
// QLockFile removes such a file by itself where it may, so one still there belongs to
// another user in a directory only its owner may clear (/run/lock is sticky). Fills in the
// stale* fields of why; leaves them empty for a live holder or no file.
void FindStaleLock(const QString& device, OpenFailureReason& why) {
    QString name = device;
    if (name.startsWith(QLatin1String("/dev/"))) {
        name.remove(0, 5);
    }
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    // The directories Qt Serial Port chooses from, in its order.
    for (const char* dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                            "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"}) {
        const QString path = QString::fromLatin1(dir) + QStringLiteral("/LCK..") + name;
        QFile lock(path);
        if (!QFileInfo(path).isFile() || !lock.open(QIODevice::ReadOnly)) {
            continue;
        }
        bool ok = false;
        const qint64 pid = lock.readLine(64).trimmed().toLongLong(&ok);
        if (!ok || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            return;  // a live holder (or one this user may not signal): really in use
        }
        why.staleLock = QFileInfo(path).canonicalFilePath();
        why.staleOwner = QFileInfo(path).owner();
        why.stalePid = pid;
        return;
    }
}
#endif

[[maybe_unused]] TtyParity TtyParityOf(QSerialPort::Parity parity) {
    switch (parity) {
        case QSerialPort::OddParity:
            return TtyParity::Odd;
        case QSerialPort::EvenParity:
            return TtyParity::Even;
        case QSerialPort::MarkParity:
            return TtyParity::Mark;
        case QSerialPort::SpaceParity:
            return TtyParity::Space;
        default:
            return TtyParity::None;
    }
}

std::optional<QSerialPort::Parity> ParityOf(int code) {
    switch (code) {
        case sio::kParityNone:
            return QSerialPort::NoParity;
        case sio::kParityOdd:
            return QSerialPort::OddParity;
        case sio::kParityEven:
            return QSerialPort::EvenParity;
        case sio::kParityMark:
            return QSerialPort::MarkParity;
        case sio::kParitySpace:
            return QSerialPort::SpaceParity;
        default:
            return std::nullopt;
    }
}

}  // namespace

QtPComm::QtPComm() : QtPComm(std::make_unique<PortMap>()) {}

QtPComm::QtPComm(std::unique_ptr<PortMap> map) : map_(std::move(map)) {
    Global::InitTables();
}

QtPComm::~QtPComm() {
    while (!open_.empty()) {
        Release(open_.begin()->first, false);
    }
}

QtPComm::OpenPort* QtPComm::Find(int port) {
    const auto it = open_.find(port);
    return it == open_.end() ? nullptr : it->second.get();
}

void QtPComm::Release(int port, bool lost) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return;
    }
    std::unique_ptr<OpenPort> p = std::move(it->second);
    open_.erase(it);
    QObject::disconnect(p->serial.get(), nullptr, &context_, nullptr);
    if (lost) {
        // What Qt has taken in, then what the system still holds (a hung-up terminal mostly
        // holds nothing): at most twice Qt's read buffer in all.
        QByteArray left = p->serial->readAll();
#ifdef Q_OS_UNIX
        const int fd = static_cast<int>(p->serial->handle());
        char chunk[4096];
        while (fd >= 0 && left.size() < 2 * kReadBufferBytes) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            left.append(chunk, static_cast<qsizetype>(n));
        }
#endif
        lost_[port] = std::move(left);
    }
    CloseSerial(*p->serial, p->lockFd);  // frees the handles, the flock and Qt's lock file
}

int QtPComm::Refuse(int port, OpenFailureReason why) {
    failures_[port] = std::move(why);
    return kSioOpenFailed;
}

void QtPComm::CheckVanished(int port, std::uint64_t id) {
    OpenPort* p = Find(port);
    if (p == nullptr || p->id != id) {
        return;  // closed or reopened meanwhile
    }
    p->checkPending = false;
    if (HungUp(*p->serial)) {
        Release(port, true);
    }
}

int QtPComm::sio_open(int port) {
    if (const OpenPort* held = Find(port)) {
        // A port is never shared, not even within this program.
        return Refuse(port, OpenFailureReason(OpenFailure::kInUse, held->device));
    }
    lost_.erase(port);
    const QString path = map_->DevicePath(port);
    if (path.isEmpty()) {
        return Refuse(port, OpenFailureReason(OpenFailure::kNoDevice));
    }
    // One lock per device, however many links lead to it.
    const QFileInfo entry(path);
    const QString device = entry.canonicalFilePath();
    if (device.isEmpty()) {
        // A link whose device is not there (adapter unplugged).
        return Refuse(port, OpenFailureReason(OpenFailure::kNoDevice,
                                              entry.isSymLink() ? entry.symLinkTarget() : path));
    }
    int lockFd = -1;
#ifdef Q_OS_UNIX
    // The lock first, on a handle of our own that changes nothing on the device: Qt's open
    // sets TIOCEXCL and the line settings, and its close after a refusal would restore
    // termios and clear TIOCEXCL under the holder.
    const QByteArray local = QFile::encodeName(device);
    do {
        lockFd = ::open(local.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (lockFd < 0 && errno == EINTR);
    if (lockFd < 0) {
        return Refuse(port, ReasonOfErrno(errno, device));
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFd);
        return Refuse(port, error == EWOULDBLOCK ? OpenFailureReason(OpenFailure::kInUse, device)
                                                 : ReasonOfErrno(error, device));
    }
#endif
    auto serial = std::make_unique<QSerialPort>();
    serial->setPortName(device);
    serial->setReadBufferSize(kReadBufferBytes);
    if (!serial->open(QIODevice::ReadWrite)) {
        OpenFailureReason why = ReasonOfQt(*serial, device);
#ifdef Q_OS_UNIX
        if (why.kind == OpenFailure::kInUse) {
            FindStaleLock(device, why);  // we hold the flock: maybe nobody else does either
        }
#endif
        CloseSerial(*serial, lockFd);
        return Refuse(port, std::move(why));
    }
    failures_.erase(port);
    auto open = std::make_unique<OpenPort>();
    open->device = device;
    open->lockFd = lockFd;
    open->id = nextId_++;
    OpenPort* p = open.get();
    // Qt reports a vanished device from inside its own notifier; the port is released
    // after that returns, so the event loop never spins on a hung-up handle for long.
    QObject::connect(serial.get(), &QSerialPort::errorOccurred, &context_,
                     [this, port, p](QSerialPort::SerialPortError error) {
                         if (error != QSerialPort::ResourceError &&
                             error != QSerialPort::ReadError && error != QSerialPort::WriteError) {
                             return;
                         }
                         if (p->checkPending) {
                             return;
                         }
                         p->checkPending = true;
                         const std::uint64_t id = p->id;
                         QTimer::singleShot(0, &context_,
                                            [this, port, id] { CheckVanished(port, id); });
                     });
    open->serial = std::move(serial);
    open_[port] = std::move(open);
    return kSioOk;
}

int QtPComm::sio_close(int port) {
    const bool wasOpen = Find(port) != nullptr;
    Release(port, false);
    lost_.erase(port);
    return wasOpen ? kSioOk : kSioNotOpen;
}

int QtPComm::LineResult(int port, OpenPort& p, bool ok, const QString& refused) {
    if (ok) {
        return kSioOk;
    }
    OpenFailureReason why(OpenFailure::kFailed, p.device);
    why.detail = QStringLiteral("the device refuses ") + refused;
    if (p.serial->error() != QSerialPort::NoError) {
        why.detail += QStringLiteral(" (") + p.serial->errorString() + QLatin1Char(')');
    }
    failures_[port] = std::move(why);
    p.serial->clearError();
    return kSioFailed;
}

int QtPComm::sio_ioctl(int port, int baudCode, int mode) {
    return SetLine(port, Global::CodeToBaud(baudCode), mode);
}

bool QtPComm::RateTaken(std::int32_t asked, std::int32_t reported) {
    return asked > 0 && std::abs(std::int64_t{reported} - asked) * 50 <= asked;
}

int QtPComm::sio_ioctl_bps(int port, std::int32_t bps, int mode) {
    const int r = SetLine(port, bps, mode);
#ifdef Q_OS_LINUX
    if (r == kSioOk) {
        // The rate the device runs at, as the system reports it: a driver that cannot run a
        // rate may keep the one it had or take another one without saying so.
        OpenPort& p = *Find(port);
        const std::optional<TtyLine> now = ReadTtyLine(static_cast<int>(p.serial->handle()));
        if (now && !RateTaken(bps, now->baud)) {
            OpenFailureReason why(OpenFailure::kRateRefused, p.device);
            why.rate = bps;
            failures_[port] = std::move(why);
            return kSioFailed;
        }
    }
#endif
    return r;
}

int QtPComm::SetLine(int port, std::int32_t rate, int mode) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    const std::optional<QSerialPort::Parity> parity = ParityOf(mode & sio::kParityMask);
    constexpr int kKnownBits = sio::kParityMask | sio::kBitsMask | sio::kStopMask;
    if (rate <= 0 || !parity || (mode & ~kKnownBits) != 0) {
        return kSioBadParam;
    }
    const auto dataBits = static_cast<QSerialPort::DataBits>(5 + (mode & sio::kBitsMask));
    const QSerialPort::StopBits stopBits =
        (mode & sio::kStopMask) != 0 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    QSerialPort& s = *p->serial;
    if (!s.setBaudRate(rate)) {
        OpenFailureReason why(OpenFailure::kRateRefused, p->device);
        why.rate = rate;
        failures_[port] = std::move(why);
        s.clearError();
        return kSioFailed;
    }
    const QString refused = QStringLiteral("the parity, data bits or stop bits");
#ifdef Q_OS_LINUX
    const int fd = static_cast<int>(s.handle());
    if (IsPseudoTerminal(fd)) {
        // Always 8 data bits on a pty; the parity is only marked.
        const bool ok = s.setStopBits(stopBits) && MarkTtyParity(fd, TtyParityOf(*parity));
        return LineResult(port, *p, ok, refused);
    }
#endif
    const bool ok = s.setDataBits(dataBits) && s.setParity(*parity) && s.setStopBits(stopBits);
    return LineResult(port, *p, ok, refused);
}

int QtPComm::sio_flowctrl(int port, int mask) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    QSerialPort::FlowControl flow = QSerialPort::NoFlowControl;
    if (mask == sio::kFlowHardware) {
        flow = QSerialPort::HardwareControl;
    } else if (mask == sio::kFlowSoftware) {
        flow = QSerialPort::SoftwareControl;
    } else if (mask != 0) {
        return kSioBadParam;  // partial or combined handshakes: not available here
    }
    return LineResult(port, *p, p->serial->setFlowControl(flow),
                      QStringLiteral("the flow control"));
}

int QtPComm::sio_DTR(int port, int state) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    const bool ok = p->serial->setDataTerminalReady(state != 0);
    return LineResult(port, *p, ok || HasNoModemLines(*p->serial), QStringLiteral("DTR"));
}

int QtPComm::sio_RTS(int port, int state) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    const bool ok = p->serial->setRequestToSend(state != 0);
    return LineResult(port, *p,
                      ok || (p->serial->flowControl() != QSerialPort::HardwareControl &&
                             HasNoModemLines(*p->serial)),
                      QStringLiteral("RTS"));
}

long QtPComm::sio_getbaud(int port) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    return p->serial->baudRate();
}

int QtPComm::sio_read(int port, char* buf, int len) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        const auto lost = lost_.find(port);
        if (lost == lost_.end()) {
            return kSioNotOpen;
        }
        if (lost->second.isEmpty()) {
            lost_.erase(lost);
            return kSioDeviceLost;
        }
        if (buf == nullptr || len <= 0) {
            return 0;
        }
        const qsizetype n = std::min<qsizetype>(len, lost->second.size());
        std::memcpy(buf, lost->second.constData(), static_cast<std::size_t>(n));
        lost->second.remove(0, n);
        return static_cast<int>(n);
    }
    if (buf == nullptr || len <= 0) {
        return 0;
    }
    QSerialPort& s = *p->serial;
    bool gone = false;
    if (s.bytesAvailable() < len) {
#ifdef Q_OS_UNIX
        // Let Qt take in what the system holds, only when there is something: a quiet
        // port costs one poll() per call.
        const short events = PollNow(static_cast<int>(s.handle()), POLLIN);
        if ((events & kGone) != 0) {
            gone = true;
        } else if ((events & POLLIN) != 0) {
            s.waitForReadyRead(0);
            s.clearError();
        }
#else
        s.waitForReadyRead(0);
        gone = s.error() == QSerialPort::ResourceError;
        if (!gone) {
            s.clearError();
        }
#endif
    }
    const qint64 n = s.read(buf, len);
    if (n > 0) {
        return static_cast<int>(n);  // a loss shows at the next call
    }
    if (gone) {
        Release(port, true);
        return sio_read(port, buf, len);  // what the system still held, else the loss
    }
    return 0;
}

int QtPComm::sio_write(int port, const char* buf, int len) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    if (buf == nullptr || len <= 0) {
        return 0;
    }
    QSerialPort& s = *p->serial;
    const QDeadlineTimer deadline(p->writeTimeoutMs);
    int done = 0;
#ifdef Q_OS_UNIX
    // Straight to the handle (Qt opened it non-blocking): nothing is queued in Qt to be sent
    // after the timeout.
    const int fd = static_cast<int>(s.handle());
    while (done < len) {
        const ssize_t n = ::write(fd, buf + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            break;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0) {
            break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) > 0 && (pfd.revents & kGone) != 0) {
            break;
        }
    }
#else
    s.write(buf, len);
    while (s.bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!s.waitForBytesWritten(static_cast<int>(deadline.remainingTime())) &&
            s.error() != QSerialPort::TimeoutError) {
            break;
        }
    }
    done = len - static_cast<int>(s.bytesToWrite());
    if (s.bytesToWrite() > 0) {
        s.clear(QSerialPort::Output);
    }
#endif
    if (done < len && HungUp(s)) {
        Release(port, true);
        return kSioDeviceLost;
    }
    s.clearError();
    return done;
}

int QtPComm::sio_GetWriteTimeouts(int port, std::int32_t& ms) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    ms = p->writeTimeoutMs;
    return kSioOk;
}

int QtPComm::sio_SetWriteTimeouts(int port, std::int32_t ms) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    if (ms <= 0) {
        return kSioBadParam;
    }
    p->writeTimeoutMs = ms;
    return kSioOk;
}

QString QtPComm::DescribePort(int port) {
    return map_->Describe(port);
}

OpenFailureReason QtPComm::LastOpenFailure(int port) {
    const auto it = failures_.find(port);
    return it == failures_.end() ? OpenFailureReason{} : it->second;
}

}  // namespace tvm
