#include "qt_pcomm.h"

#include "global.h"
#include "tty_line.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QTimer>

#include <optional>
#include <utility>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tvm {

struct QtPComm::OpenPort {
    std::unique_ptr<QSerialPort> serial;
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

// Closes the port so that the device is let go only after Qt's lock file is gone: Qt closes
// the handle first, and a device freed in between (a pty number handed to someone else at
// once) would find the old lock still there.
void CloseSerial(QSerialPort& serial) {
#ifdef Q_OS_UNIX
    const int keep = ::dup(static_cast<int>(serial.handle()));
    serial.close();
    if (keep >= 0) {
        ::close(keep);
    }
#else
    serial.close();
#endif
}

[[maybe_unused]] TtyParity TtyParityOf(QSerialPort::Parity parity) {
    switch (parity) {
        case QSerialPort::OddParity:
            return TtyParity::kOdd;
        case QSerialPort::EvenParity:
            return TtyParity::kEven;
        case QSerialPort::MarkParity:
            return TtyParity::kMark;
        case QSerialPort::SpaceParity:
            return TtyParity::kSpace;
        default:
            return TtyParity::kNone;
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
    CloseSerial(*p->serial);  // frees the handle (and its flock) and Qt's lock file
    if (lost) {
        lost_.insert(port);
    }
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
    if (Find(port) != nullptr) {
        return kSioOpenFailed;  // a port is never shared, not even within this program
    }
    lost_.erase(port);
    const QString path = map_->DevicePath(port);
    if (path.isEmpty()) {
        return kSioOpenFailed;
    }
    // One lock per device, however many links lead to it.
    const QString device = QFileInfo(path).canonicalFilePath();
    if (device.isEmpty()) {
        return kSioOpenFailed;  // a link whose device is not there
    }
    auto serial = std::make_unique<QSerialPort>();
    serial->setPortName(device);
    serial->setReadBufferSize(kReadBufferBytes);
    if (!serial->open(QIODevice::ReadWrite)) {
        return kSioOpenFailed;
    }
#ifdef Q_OS_UNIX
    if (::flock(static_cast<int>(serial->handle()), LOCK_EX | LOCK_NB) != 0) {
        CloseSerial(*serial);
        return kSioOpenFailed;
    }
#endif
    auto entry = std::make_unique<OpenPort>();
    entry->id = nextId_++;
    OpenPort* p = entry.get();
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
    entry->serial = std::move(serial);
    open_[port] = std::move(entry);
    return kSioOk;
}

int QtPComm::sio_close(int port) {
    const bool wasOpen = Find(port) != nullptr;
    Release(port, false);
    lost_.erase(port);
    return wasOpen ? kSioOk : kSioNotOpen;
}

int QtPComm::LineResult(OpenPort& p, bool ok) {
    if (ok) {
        return kSioOk;
    }
    p.serial->clearError();
    return kSioFailed;
}

int QtPComm::sio_ioctl(int port, int baudCode, int mode) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    const std::int32_t rate = Global::CodeToBaud(baudCode);
    const std::optional<QSerialPort::Parity> parity = ParityOf(mode & sio::kParityMask);
    constexpr int kKnownBits = sio::kParityMask | sio::kBitsMask | sio::kStopMask;
    if (rate <= 0 || !parity || (mode & ~kKnownBits) != 0) {
        return kSioBadParam;
    }
    const auto dataBits = static_cast<QSerialPort::DataBits>(5 + (mode & sio::kBitsMask));
    const QSerialPort::StopBits stopBits =
        (mode & sio::kStopMask) != 0 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    QSerialPort& s = *p->serial;
#ifdef Q_OS_LINUX
    const int fd = static_cast<int>(s.handle());
    if (IsPseudoTerminal(fd)) {
        // Always 8 data bits on a pty; the parity is only marked.
        const bool ok = s.setBaudRate(rate) && s.setStopBits(stopBits) &&
                        MarkTtyParity(fd, TtyParityOf(*parity));
        return LineResult(*p, ok);
    }
#endif
    const bool ok = s.setBaudRate(rate) && s.setDataBits(dataBits) && s.setParity(*parity) &&
                    s.setStopBits(stopBits);
    return LineResult(*p, ok);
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
    return LineResult(*p, p->serial->setFlowControl(flow));
}

int QtPComm::sio_DTR(int port, int state) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    const bool ok = p->serial->setDataTerminalReady(state != 0);
    return LineResult(*p, ok || HasNoModemLines(*p->serial));
}

int QtPComm::sio_RTS(int port, int state) {
    OpenPort* p = Find(port);
    if (p == nullptr) {
        return kSioNotOpen;
    }
    const bool ok = p->serial->setRequestToSend(state != 0);
    return LineResult(*p, ok || (p->serial->flowControl() != QSerialPort::HardwareControl &&
                                 HasNoModemLines(*p->serial)));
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
        return lost_.erase(port) > 0 ? kSioDeviceLost : kSioNotOpen;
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
        Release(port, false);
        return kSioDeviceLost;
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

}  // namespace tvm
