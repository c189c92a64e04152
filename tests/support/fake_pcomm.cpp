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

long FakePComm::RateOf(int n) {
    return Global::CodeToBaud(ports_[n].baudCode);
}

int FakePComm::sio_open(int port) {
    Log(QStringLiteral("sio_open(%1)").arg(port));
    Port& p = ports_[port];
    if (!p.openable || p.open) {
        return kSioOpenFailed;
    }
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
    if (failing_.contains(QStringLiteral("sio_ioctl"))) {
        return kSioFailed;
    }
    ports_[port].baudCode = baudCode;
    ports_[port].mode = mode;
    return kSioOk;
}

int FakePComm::sio_flowctrl(int port, int mask) {
    Log(QStringLiteral("sio_flowctrl(%1,%2)").arg(port).arg(mask));
    if (failing_.contains(QStringLiteral("sio_flowctrl"))) {
        return kSioFailed;
    }
    ports_[port].flowMask = mask;
    return kSioOk;
}

int FakePComm::sio_DTR(int port, int state) {
    Log(QStringLiteral("sio_DTR(%1,%2)").arg(port).arg(state));
    if (failing_.contains(QStringLiteral("sio_DTR"))) {
        return kSioFailed;
    }
    ports_[port].dtr = state;
    return kSioOk;
}

int FakePComm::sio_RTS(int port, int state) {
    Log(QStringLiteral("sio_RTS(%1,%2)").arg(port).arg(state));
    if (failing_.contains(QStringLiteral("sio_RTS"))) {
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
    std::memcpy(buf, chunk.data(), static_cast<std::size_t>(n));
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
    if (failing_.count(QStringLiteral("sio_write")) != 0) {
        return kSioFailed;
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
    ms = ports_[port].writeTimeout;
    return kSioOk;
}

int FakePComm::sio_SetWriteTimeouts(int port, std::int32_t ms) {
    Log(QStringLiteral("sio_SetWriteTimeouts(%1,%2)").arg(port).arg(ms));
    ports_[port].writeTimeout = ms;
    return kSioOk;
}

QString FakePComm::DescribePort(int port) {
    return QStringLiteral("fake%1").arg(port);
}

}  // namespace tvm::test
