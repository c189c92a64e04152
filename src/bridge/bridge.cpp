#include "bridge.h"

#include "port_map.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tvm::bridge {

Bridge::Bridge(BridgeConfig config, bool verbose, LogFn log)
    : config_(std::move(config)), verbose_(verbose), log_(std::move(log)),
      core_(config_.framing, *this) {
    clock_.start();
    reconnect_.setSingleShot(true);
    reconnect_.setInterval(config_.reconnectMs);
    connect(&reconnect_, &QTimer::timeout, this, &Bridge::Connect);
    tick_.setSingleShot(true);
    tick_.setTimerType(Qt::PreciseTimer);
    connect(&tick_, &QTimer::timeout, this, [this] {
        core_.Tick(NowUs());
        ArmTick();
    });
}

Bridge::~Bridge() {
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
    notifier_.reset();
    if (!link_.isEmpty() && QFileInfo(link_).symLinkTarget() == ptyPath_) {
        QFile::remove(link_);
        QFile::remove(PortMap::GatewayNotePath(config_.portDir, config_.com));
    }
    if (slave_ >= 0) {
        ::close(slave_);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

bool Bridge::Start(QString* why) {
    const auto fail = [why](const QString& text) {
        *why = text;
        return false;
    };
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        return fail(QStringLiteral("cannot make a pseudo-terminal: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        return fail(QStringLiteral("cannot name the pseudo-terminal: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    ptyPath_ = QString::fromLocal8Bit(name);
    // Held open so that the master end never reads "no one there" between two opens of the
    // port, and raw so that nothing the master writes is echoed or changed.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        return fail(QStringLiteral("cannot open %1: %2")
                        .arg(ptyPath_, QString::fromLocal8Bit(std::strerror(errno))));
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);

    if (!QDir().mkpath(config_.portDir)) {
        return fail(QStringLiteral("cannot make the port directory %1").arg(config_.portDir));
    }
    const QString link = QDir(config_.portDir).filePath(QStringLiteral("COM%1").arg(config_.com));
    const QFileInfo existing(link);
    if (existing.isSymLink() || existing.exists()) {
        if (existing.exists()) {  // follows the link: it leads somewhere
            return fail(QStringLiteral("%1 is in use (%2); choose another --com or remove it")
                            .arg(link, existing.isSymLink() ? QStringLiteral("-> ") +
                                                                  existing.symLinkTarget()
                                                            : QStringLiteral("a file")));
        }
        QFile::remove(link);  // dangling: a bridge that was killed left it
    }
    if (!QFile::link(ptyPath_, link)) {
        return fail(QStringLiteral("cannot make %1 -> %2").arg(link, ptyPath_));
    }
    link_ = link;
    // The note that names the gateway to whoever finds no reply on COM<n> (port_map.h).
    QFile note(PortMap::GatewayNotePath(config_.portDir, config_.com));
    if (note.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        note.write(config_.gatewayName.toUtf8() + '\n');
    }

    notifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &Bridge::ReadLine);
    Connect();
    return true;
}

void Bridge::ReadLine() {
    std::uint8_t buf[512];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            core_.FromLine(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                           NowUs());
            continue;
        }
        break;  // EAGAIN: all read (EIO cannot come: the other end is held open here)
    }
    ArmTick();
}

void Bridge::ArmTick() {
    if (const std::optional<std::int64_t> due = core_.TickDueUs()) {
        const std::int64_t ms = std::max<std::int64_t>(0, (*due - NowUs() + 999) / 1000);
        tick_.start(static_cast<int>(ms));
    } else {
        tick_.stop();
    }
}

void Bridge::ToLine(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            Log(true, "the line's buffer is full: " + std::to_string(bytes.size() - done) +
                          " bytes of a reply dropped");
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Bridge::ToGateway(std::span<const std::uint8_t> bytes) {
    socket_->write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size()));
}

void Bridge::Log(bool detail, const std::string& line) {
    if (!detail || verbose_) {
        log_(QString::fromStdString(line));
    }
}

void Bridge::Connect() {
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        socket_.release()->deleteLater();
    }
    socket_ = std::make_unique<QTcpSocket>();
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket_.get(), &QTcpSocket::connected, this, &Bridge::Connected);
    connect(socket_.get(), &QTcpSocket::readyRead, this, [this] {
        const QByteArray bytes = socket_->readAll();
        core_.FromGateway(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())));
    });
    connect(socket_.get(), &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) { Broken(socket_->errorString()); });
    connect(socket_.get(), &QTcpSocket::disconnected, this,
            [this] { Broken(QStringLiteral("the gateway closed the connection")); });
    socket_->connectToHost(config_.host, config_.port);
}

void Bridge::Connected() {
    toldAway_ = false;
    core_.GatewayUp();
    log_(QStringLiteral("%1: connected; COM%2 carries its frames")
             .arg(config_.gatewayName)
             .arg(config_.com));
    emit GatewayChanged(true);
}

void Bridge::Broken(const QString& why) {
    if (reconnect_.isActive()) {
        return;  // errorOccurred and disconnected both come for one break
    }
    const bool wasUp = core_.Up();
    core_.GatewayDown();
    if (wasUp || !toldAway_) {
        log_(QStringLiteral("%1: %2; requests get no reply until it is back (trying every %3 s)")
                 .arg(config_.gatewayName, why)
                 .arg(config_.reconnectMs / 1000.0));
        toldAway_ = true;
    }
    if (wasUp) {
        emit GatewayChanged(false);
    }
    reconnect_.start();
}

}  // namespace tvm::bridge
