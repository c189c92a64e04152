/*
 * Reads and sets a terminal's line settings through termios: on Linux through the kernel's
 * termios2 with TCGETS2/TCSETS2, so any positive rate can be given in bit/s with BOTHER, and
 * elsewhere through tcgetattr/tcsetattr and the constants in kSpeeds. Each setter follows the same
 * steps: fetch the current settings, change the framing or parity bits, write them, then read them
 * back and compare with FlagsTookEffect. A change the driver drops without an error therefore
 * still counts as a failure. A parity is written into INPCK, PARODD and CMSPAR as well as PARENB,
 * so it can still be read on a pseudo-terminal.
 */
#include "tty_line.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

namespace tvm {
namespace {

#ifdef CMSPAR
// Every use either masks or sets kMarkSpace, so where CMSPAR is missing the constant is 0 and
// those operations do nothing.
constexpr tcflag_t kMarkSpace = CMSPAR;
#else
constexpr tcflag_t kMarkSpace = 0;  // mark and space read as odd and even
#endif

// A speed_t constant need not equal its rate in bit/s, so each row pairs the two.
struct SpeedRow {
    std::int32_t baud;
    speed_t code;
};

// Rows above 115200 exist only where the platform defines the constant. On Linux a rate missing
// here is still set through BOTHER; elsewhere it is refused.
constexpr SpeedRow kSpeeds[] = {{50, B50},
                                {75, B75},
                                {110, B110},
                                {134, B134},
                                {150, B150},
                                {200, B200},
                                {300, B300},
                                {600, B600},
                                {1200, B1200},
                                {1800, B1800},
                                {2400, B2400},
                                {4800, B4800},
                                {9600, B9600},
                                {19200, B19200},
                                {38400, B38400},
                                {57600, B57600},
                                {115200, B115200}
#ifdef B230400
                                ,
                                {230400, B230400}
#endif
#ifdef B460800
                                ,
                                {460800, B460800}
#endif
#ifdef B921600
                                ,
                                {921600, B921600}
#endif
};

// A linear search over kSpeeds: 9600 gives B9600, while 7200 gives nullopt.
std::optional<speed_t> SpeedCode(std::int32_t baud) {
    for (const SpeedRow& row : kSpeeds) {
        if (row.baud == baud) {
            return row.code;
        }
    }
    return std::nullopt;
}

// Builds the "what: why" text that ApplyRawTtyLine puts in *error, for example "TCGETS2: "
// followed by strerror's words.
std::string Errno(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// Any count other than 5, 6 or 7 falls back to CS8, including values outside 5..8.
tcflag_t SizeFlag(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// Reverses SizeFlag; only the CSIZE field is looked at.
int DataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// The parity bits of a setting: PARENB and INPCK for any parity, PARODD for odd and mark,
// CMSPAR for mark and space. Clears them first.
void SetParityBits(tcflag_t& iflag, tcflag_t& cflag, TtyParity parity) {
    // PARMRK is cleared so that received data carries no error-marker bytes. INPCK is then set
    // again only for a real parity.
    iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK);
    cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | kMarkSpace);
    if (parity != TtyParity::None) {
        iflag |= INPCK;
        cflag |= PARENB;
    }
    if (parity == TtyParity::Odd || parity == TtyParity::Mark) {
        cflag |= PARODD;
    }
    if (parity == TtyParity::Mark || parity == TtyParity::Space) {
        cflag |= kMarkSpace;
    }
}

// Either PARENB or INPCK counts as a parity. A Mark written by SetParityBits on a pty loses PARENB
// but keeps INPCK, PARODD and CMSPAR, so it still reads as Mark.
TtyParity ParityOf(tcflag_t iflag, tcflag_t cflag) {
    const bool odd = (cflag & PARODD) != 0;
    if ((cflag & PARENB) == 0 && (iflag & INPCK) == 0) {
        return TtyParity::None;
    }
    if ((cflag & kMarkSpace) != 0) {
        return odd ? TtyParity::Mark : TtyParity::Space;
    }
    return odd ? TtyParity::Odd : TtyParity::Even;
}

// Raw mode as cfmakeraw, without flow control, reads returning at once.
template <typename Termios>
void MakeRaw(Termios& t) {
    // Software flow control (IXON/IXOFF) and hardware flow control (CRTSCTS) are both cleared.
    // CSIZE is cleared too, so callers must OR in a size flag afterwards.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    // With VMIN and VTIME both 0, a read returns at once with whatever has arrived, possibly
    // nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Raw mode with the line's data bits, parity and stop bits; the rate is left to the caller.
template <typename Termios>
void SetRawFraming(Termios& t, const TtyLine& line) {
    // MakeRaw has already cleared CSIZE, CSTOPB and the parity bits, so ORing the wanted flags in
    // is enough.
    MakeRaw(t);
    t.c_cflag |= SizeFlag(line.dataBits);
    SetParityBits(t.c_iflag, t.c_cflag, line.parity);
    if (line.stopBits == 2) {
        t.c_cflag |= CSTOPB;
    }
}

// Whether what was wanted took effect: parity marks, stop bits, and the data bits where the
// terminal keeps them (not on a pseudo-terminal).
bool FlagsTookEffect(int fd, tcflag_t wantI, tcflag_t wantC, tcflag_t nowI, tcflag_t nowC) {
    // PARENB is never compared, since a pty clears it; INPCK stands in for it. CSIZE is compared
    // only off a pty: asking for CS7 on a pty reads back CS8 and still passes.
    tcflag_t check = PARODD | kMarkSpace | CSTOPB;
    if (!IsPseudoTerminal(fd)) {
        check |= CSIZE;
    }
    return (nowC & check) == (wantC & check) && (nowI & INPCK) == (wantI & INPCK);
}

#ifdef __linux__
// The kernel's termios with the rates in bit/s (TCGETS2); glibc's termios lacks them.
struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    // The rates in bit/s. ReadTtyLine reads c_ospeed, and SetVerified compares it against the
    // wanted rate.
    speed_t c_ispeed;
    speed_t c_ospeed;
};

#ifdef BOTHER
constexpr tcflag_t kOtherRate = BOTHER;
#else
constexpr tcflag_t kOtherRate = 0010000;  // the kernel's BOTHER: the rate is in c_ospeed
#endif
#ifdef IBSHIFT
// Clearing CBAUD shifted by this amount clears the separate input-rate field, so the input follows
// the output rate.
constexpr int kInputRateShift = IBSHIFT;
#else
constexpr int kInputRateShift = 16;       // the kernel's IBSHIFT: CIBAUD = CBAUD << 16
#endif

// Sets want; true when the parity marks, stop bits, data bits (see FlagsTookEffect) and,
// when checkRate, the output rate took effect. EINVAL from the set itself is tolerated.
bool SetVerified(int fd, const termios2& want, bool checkRate, std::string* error) {
    const int rc = ::ioctl(fd, TCSETS2, &want);
    // errno is saved now because the TCGETS2 read-back below may overwrite it.
    const int setErrno = errno;
    termios2 now{};
    if (::ioctl(fd, TCGETS2, &now) != 0) {
        if (error != nullptr) {
            *error = Errno("TCGETS2", errno);
        }
        return false;
    }
    // An EINVAL from the set passes if the read-back matches. The reverse also holds: a set that
    // succeeded but was not applied reports EINVAL in *error.
    if ((rc != 0 && setErrno != EINVAL) || (checkRate && now.c_ospeed != want.c_ospeed) ||
        !FlagsTookEffect(fd, want.c_iflag, want.c_cflag, now.c_iflag, now.c_cflag)) {
        if (error != nullptr) {
            *error = Errno("TCSETS2", rc != 0 ? setErrno : EINVAL);
        }
        return false;
    }
    return true;
}
#endif

}  // namespace

// Checks with fstat that fd is a character device, then compares its major/minor numbers with the
// pseudo-terminal ones listed in tty_line.h. A failing fstat gives false.
bool IsPseudoTerminal([[maybe_unused]] int fd) {
#ifdef __linux__
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned int m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || (m == 5 && minor(st.st_rdev) == 2);
#else
    return false;
#endif
}

std::optional<TtyLine> ReadTtyLine(int fd) {
    TtyLine line;
#ifdef __linux__
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        return std::nullopt;
    }
    // On Linux the rate comes straight from c_ospeed, so a rate set through BOTHER reads back as
    // it was given.
    line.baud = static_cast<std::int32_t>(t.c_ospeed);
#else
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        return std::nullopt;
    }
    const speed_t code = ::cfgetospeed(&t);
    // A speed code with no row in kSpeeds leaves the rate at 0. The loop does not stop at a match,
    // so the last matching row wins.
    line.baud = 0;
    for (const SpeedRow& row : kSpeeds) {
        if (row.code == code) {
            line.baud = row.baud;
        }
    }
#endif
    line.dataBits = DataBitsOf(t.c_cflag);
    line.parity = ParityOf(t.c_iflag, t.c_cflag);
    line.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return line;
}

bool ApplyRawTtyLine(int fd, const TtyLine& line, std::string* error) {
    const std::optional<speed_t> code = SpeedCode(line.baud);
#ifdef __linux__
    // A rate of 0 or below is refused before the device is touched.
    if (line.baud <= 0) {
        *error = std::to_string(line.baud) + " bit/s: no such rate";
        return false;
    }
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        *error = Errno("TCGETS2", errno);
        return false;
    }
    SetRawFraming(t, line);
    // Input at the output rate (no CIBAUD); a standard rate by its constant, any other one
    // in bit/s.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << kInputRateShift));
    // For example, 9600 puts B9600 in c_cflag, while 7200 puts kOtherRate there; both rates are
    // also written to c_ispeed and c_ospeed.
    t.c_cflag |= code ? *code : kOtherRate;
    t.c_ispeed = static_cast<speed_t>(line.baud);
    t.c_ospeed = static_cast<speed_t>(line.baud);
    // checkRate is true here, so c_ospeed must read back exactly as asked. A driver that rounds or
    // keeps its old rate fails this.
    return SetVerified(fd, t, true, error);
#else
    // Without termios2, only rates that have a constant in kSpeeds can be set.
    if (!code) {
        *error = std::to_string(line.baud) + " bit/s has no standard terminal setting";
        return false;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        *error = Errno("tcgetattr", errno);
        return false;
    }
    SetRawFraming(t, line);
    ::cfsetispeed(&t, *code);
    ::cfsetospeed(&t, *code);
    const int rc = ::tcsetattr(fd, TCSANOW, &t);
    const int setErrno = errno;
    termios now{};
    if (::tcgetattr(fd, &now) != 0) {
        *error = Errno("tcgetattr", errno);
        return false;
    }
    // The rate is compared as a speed code, not in bit/s.
    if ((rc != 0 && setErrno != EINVAL) || ::cfgetospeed(&now) != *code ||
        !FlagsTookEffect(fd, t.c_iflag, t.c_cflag, now.c_iflag, now.c_cflag)) {
        *error = Errno("tcsetattr", rc != 0 ? setErrno : EINVAL);
        return false;
    }
    return true;
#endif
}

// Only the parity bits change; the rate, data bits, stop bits and raw flags stay as they are.
bool MarkTtyParity(int fd, TtyParity parity) {
#ifdef __linux__
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    SetParityBits(t.c_iflag, t.c_cflag, parity);
    // No rate check and no error text: the caller only learns true or false.
    return SetVerified(fd, t, false, nullptr);
#else
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        return false;
    }
    SetParityBits(t.c_iflag, t.c_cflag, parity);
    const int rc = ::tcsetattr(fd, TCSANOW, &t);
    termios now{};
    // errno is consulted only when tcsetattr failed, and only EINVAL is tolerated; the read-back
    // decides the result.
    return (rc == 0 || errno == EINVAL) && ::tcgetattr(fd, &now) == 0 &&
           FlagsTookEffect(fd, t.c_iflag, t.c_cflag, now.c_iflag, now.c_cflag);
#endif
}

}  // namespace tvm
