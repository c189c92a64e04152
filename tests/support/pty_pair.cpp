#include "pty_pair.h"

#include "tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tvm::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0.
int MsLeft(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits up to ms for events on fd; returns the revents (0 on timeout or error).
short WaitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? p.revents : 0;
}

}  // namespace

PtyPair::PtyPair() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
        return;
    }
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof(name)) != 0) {
        ::close(master);
        return;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        ::close(master);
        return;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    master_ = master;
    slaveKeep_ = slave;
    slavePath_ = name;
}

PtyPair::~PtyPair() {
    CloseMaster();
}

std::string PtyPair::Publish(const std::string& dir, int n) {
    if (!ok()) {
        return {};
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!link_.empty()) {
        fs::remove(link_, ec);
        link_.clear();
    }
    fs::create_directories(dir, ec);
    const fs::path link = fs::path(dir) / ("COM" + std::to_string(n));
    fs::remove(link, ec);
    fs::create_symlink(slavePath_, link, ec);
    if (ec) {
        return {};
    }
    link_ = link.string();
    return link_;
}

PtyPair::LineSettings PtyPair::Line() const {
    LineSettings s;
    termios flow{};
    const std::optional<TtyLine> line = master_ >= 0 ? ReadTtyLine(master_) : std::nullopt;
    if (!line || ::tcgetattr(master_, &flow) != 0) {
        return s;
    }
    s.ok = true;
    s.baud = line->baud;
    s.dataBits = line->dataBits;
    s.parity = ParityLetter(line->parity);
    s.stopBits = line->stopBits;
    s.rtscts = (flow.c_cflag & CRTSCTS) != 0;
    s.xonxoff = (flow.c_iflag & (IXON | IXOFF)) != 0;
    return s;
}

bool PtyPair::Write(const ByteBuffer& bytes, int timeoutMs) {
    if (master_ < 0) {
        return false;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        const int left = MsLeft(deadline);
        if (left == 0) {
            return false;
        }
        WaitFor(master_, POLLOUT, left);
    }
    return true;
}

ByteBuffer PtyPair::Read(std::size_t count, int timeoutMs) {
    ByteBuffer out;
    if (master_ < 0) {
        return out;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t chunk[4096];
    while (out.size() < count) {
        const std::size_t want = std::min(count - out.size(), sizeof(chunk));
        const ssize_t n = ::read(master_, chunk, want);
        if (n > 0) {
            out.insert(out.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;  // EIO: no slave side any more
        }
        const int left = MsLeft(deadline);
        if (left == 0) {
            break;
        }
        WaitFor(master_, POLLIN, left);
    }
    return out;
}

ByteBuffer PtyPair::ReadAvailable(int waitMs) {
    ByteBuffer out;
    if (master_ < 0) {
        return out;
    }
    if (waitMs > 0) {
        WaitFor(master_, POLLIN, waitMs);
    }
    std::uint8_t chunk[4096];
    while (true) {
        const ssize_t n = ::read(master_, chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

void PtyPair::Drain() {
    ReadAvailable(0);
}

void PtyPair::CloseMaster() {
    if (!link_.empty()) {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
        link_.clear();
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    if (slaveKeep_ >= 0) {
        ::close(slaveKeep_);
        slaveKeep_ = -1;
    }
}

bool LockRate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    termios locked{};
    locked.c_cflag = CBAUD;
    const bool ok = ::ioctl(fd, TIOCSLCKTRMIOS, &locked) == 0;
    ::close(fd);
    return ok;
}

}  // namespace tvm::test
