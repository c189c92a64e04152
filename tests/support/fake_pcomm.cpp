#include "fake_pcomm.h"

#include "global.h"

#include <algorithm>
#include <cstring>

namespace tvm::test {

void FakePComm::SetOpenable(std::initializer_list<int> ports) {
    for (auto& [n, p] : ports_) {
        p.openable = false;
    }
    for (const int n : ports) {
        ports_[n].openable = true;
    }
}

void FakePComm::QueueRead(int port, const ByteBuffer& chunk) {
    ports_[port].inbound.push_back(chunk);
}

void FakePComm::Vanish(int port) {
    ports_[port].vanished = true;
}

QStringList FakePComm::CallsNamed(const QString& prefix) const {
    QStringList out;
    for (const QString& c : calls_) {
        if (c.startsWith(prefix)) {
            out.append(c);
        }
    }
    return out;
}

void FakePComm::Refuse(int port, OpenFailureReason why) {
    Port& p = ports_[port];
    p.openable = false;
    p.refusal = std::move(why);
}

bool FakePComm::Fails(const QString& name, int port) {
    if (!failing_.contains(name)) {
        return false;
    }
    if (name == QLatin1String("sio_ioctl") || name == QLatin1String("sio_ioctl_bps")) {
        failures_[port] = OpenFailureReason(OpenFailure::kRateRefused);
    } else if (name == QLatin1String("sio_flowctrl") || name == QLatin1String("sio_DTR") ||
               name == QLatin1String("sio_RTS")) {
        OpenFailureReason why(OpenFailure::kFailed);
        why.detail = QStringLiteral("the device refuses ") + name;
        failures_[port] = why;
    }
    return true;
}

OpenFailureReason FakePComm::LastOpenFailure(int port) {
    const auto it = failures_.find(port);
    return it == failures_.end() ? OpenFailureReason{} : it->second;
}

long FakePComm::RateOf(int n) {
    return ports_[n].rate;
}

int FakePComm::sio_open(int port) {
    Log(QStringLiteral("sio_open(%1)").arg(port));
    Port& p = ports_[port];
    if (!p.openable || p.open) {
        failures_[port] = p.open ? OpenFailureReason(OpenFailure::kInUse) : p.refusal;
        return kSioOpenFailed;
    }
    failures_.erase(port);
    p.open = true;
    p.vanished = false;
    return kSioOk;
}

int FakePComm::sio_close(int port) {
    Log(QStringLiteral("sio_close(%1)").arg(port));
    auto it = ports_.find(port);
    if (it != ports_.end()) {
        it->second.open = false;
    }
    return kSioOk;
}

int FakePComm::sio_ioctl(int port, int baudCode, int mode) {
    Log(QStringLiteral("sio_ioctl(%1,%2,%3)").arg(port).arg(baudCode).arg(mode));
    if (Fails(QStringLiteral("sio_ioctl"), port)) {
        failures_[port].rate = static_cast<std::int32_t>(Global::CodeToBaud(baudCode));
        return kSioFailed;
    }
    ports_[port].baudCode = baudCode;
    ports_[port].rate = Global::CodeToBaud(baudCode);
    ports_[port].mode = mode;
    return kSioOk;
}

int FakePComm::sio_ioctl_bps(int port, std::int32_t bps, int mode) {
    Log(QStringLiteral("sio_ioctl_bps(%1,%2,%3)").arg(port).arg(bps).arg(mode));
    if (Fails(QStringLiteral("sio_ioctl_bps"), port)) {
        failures_[port].rate = bps;
        return kSioFailed;
    }
    ports_[port].baudCode = -1;
    ports_[port].rate = bps;
    ports_[port].mode = mode;
    return kSioOk;
}

int FakePComm::sio_flowctrl(int port, int mask) {
    Log(QStringLiteral("sio_flowctrl(%1,%2)").arg(port).arg(mask));
    if (Fails(QStringLiteral("sio_flowctrl"), port)) {
        return kSioFailed;
    }
    ports_[port].flowMask = mask;
    return kSioOk;
}

int FakePComm::sio_DTR(int port, int state) {
    Log(QStringLiteral("sio_DTR(%1,%2)").arg(port).arg(state));
    if (Fails(QStringLiteral("sio_DTR"), port)) {
        return kSioFailed;
    }
    ports_[port].dtr = state;
    return kSioOk;
}

int FakePComm::sio_RTS(int port, int state) {
    Log(QStringLiteral("sio_RTS(%1,%2)").arg(port).arg(state));
    if (Fails(QStringLiteral("sio_RTS"), port)) {
        return kSioFailed;
    }
    ports_[port].rts = state;
    return kSioOk;
}

long FakePComm::sio_getbaud(int port) {
    Log(QStringLiteral("sio_getbaud(%1)").arg(port));
    return RateOf(port);
}

int FakePComm::sio_read(int port, char* buf, int len) {
    // Not logged: the poll calls it every tick.
    Port& p = ports_[port];
    if (p.vanished) {
        return kSioDeviceLost;
    }
    if (!p.open) {
        return kSioNotOpen;
    }
    if (p.inbound.empty()) {
        return 0;
    }
    ByteBuffer& chunk = p.inbound.front();
    const int n = std::min(len, static_cast<int>(chunk.size()));
    if (n > 0) {  // an empty chunk only wakes a wait
        std::memcpy(buf, chunk.data(), static_cast<std::size_t>(n));
    }
    chunk.erase(chunk.begin(), chunk.begin() + n);
    if (chunk.empty()) {
        p.inbound.pop_front();
    }
    return n;
}

int FakePComm::sio_write(int port, const char* buf, int len) {
    Log(QStringLiteral("sio_write(%1,%2)").arg(port).arg(len));
    Port& p = ports_[port];
    if (!p.open) {
        return kSioNotOpen;
    }
    if (Fails(QStringLiteral("sio_write"), port)) {
        return kSioFailed;
    }
    if (p.writeLimit >= 0) {
        len = std::min(len, p.writeLimit);
    }
    const ByteBuffer bytes(reinterpret_cast<const std::uint8_t*>(buf),
                           reinterpret_cast<const std::uint8_t*>(buf) + len);
    p.written.insert(p.written.end(), bytes.begin(), bytes.end());
    if (onWrite) {
        onWrite(port, bytes);
    }
    return len;
}

int FakePComm::sio_GetWriteTimeouts(int port, std::int32_t& ms) {
    Log(QStringLiteral("sio_GetWriteTimeouts(%1)").arg(port));
    if (Fails(QStringLiteral("sio_GetWriteTimeouts"), port)) {
        return kSioNotOpen;
    }
    ms = ports_[port].writeTimeout;
    return kSioOk;
}

int FakePComm::sio_SetWriteTimeouts(int port, std::int32_t ms) {
    Log(QStringLiteral("sio_SetWriteTimeouts(%1,%2)").arg(port).arg(ms));
    if (Fails(QStringLiteral("sio_SetWriteTimeouts"), port)) {
        return kSioFailed;
    }
    ports_[port].writeTimeout = ms;
    return kSioOk;
}

QString FakePComm::DescribePort(int port) {
    return QStringLiteral("fake%1").arg(port);
}

}  // namespace tvm::test
