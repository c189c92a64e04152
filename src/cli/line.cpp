#include "line.h"

#include "global.h"
#include "modbus.h"

#include <algorithm>

namespace tvm::cli {
namespace {

constexpr std::int64_t kMinT15Us = 750;
constexpr std::int64_t kMinT35Us = 1750;
// Write timeout of an open line: a request of 8 bytes takes 67 ms at 1200 bit/s.
constexpr std::int32_t kWriteTimeoutMs = 500;

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view ParityName(Parity parity) {
    switch (parity) {
        case Parity::Odd:
            return "odd";
        case Parity::Even:
            return "even";
        case Parity::None:
            break;
    }
    return "none";
}

std::optional<Parity> ParseParity(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    if (lower == "none" || lower == "n") {
        return Parity::None;
    }
    if (lower == "odd" || lower == "o") {
        return Parity::Odd;
    }
    if (lower == "even" || lower == "e") {
        return Parity::Even;
    }
    return std::nullopt;
}

std::string Describe(const LineSettings& line) {
    const char letter = line.parity == Parity::None ? 'N' : line.parity == Parity::Odd ? 'O' : 'E';
    return std::to_string(line.baud) + " 8" + letter + std::to_string(line.stopBits);
}

LineTiming LineTiming::Of(const LineSettings& line) {
    const bool parity = line.parity != Parity::None;
    LineTiming t;
    t.charUs = device::CharTimeUs(line.baud, parity, line.stopBits, 1);
    // Half characters, rounded up: 1.5 = 3/2, 3.5 = 7/2.
    t.t15Us =
        std::max(kMinT15Us, (device::CharTimeUs(line.baud, parity, line.stopBits, 3) + 1) / 2);
    t.t35Us =
        std::max(kMinT35Us, (device::CharTimeUs(line.baud, parity, line.stopBits, 7) + 1) / 2);
    return t;
}

int ModeCode(const LineSettings& line) {
    const int parity = line.parity == Parity::Odd    ? sio::kParityOdd
                       : line.parity == Parity::Even ? sio::kParityEven
                                                     : sio::kParityNone;
    return parity | sio::kBits8 | (line.stopBits == 2 ? sio::kStop2 : sio::kStop1);
}

bool RateSupported(std::int32_t baud) {
    return Global::BaudToCode(baud) >= 0;
}

int ApplyLine(PComm& pcomm, int port, const LineSettings& line) {
    const std::int32_t code = Global::BaudToCode(line.baud);
    if (code < 0 || (line.stopBits != 1 && line.stopBits != 2)) {
        return kSioBadParam;
    }
    if (const int r = pcomm.sio_ioctl(port, code, ModeCode(line)); r != kSioOk) {
        return r;
    }
    if (const int r = pcomm.sio_flowctrl(port, 0); r != kSioOk) {
        return r;
    }
    if (const int r = pcomm.sio_DTR(port, 1); r != kSioOk) {
        return r;
    }
    if (const int r = pcomm.sio_RTS(port, 1); r != kSioOk) {
        return r;
    }
    return pcomm.sio_SetWriteTimeouts(port, kWriteTimeoutMs);
}

int OpenLine(PComm& pcomm, int port, const LineSettings& line) {
    if (const int r = pcomm.sio_open(port); r != kSioOk) {
        pcomm.sio_close(port);
        return r;
    }
    if (const int r = ApplyLine(pcomm, port, line); r != kSioOk) {
        pcomm.sio_close(port);
        return r;
    }
    return kSioOk;
}

}  // namespace tvm::cli
