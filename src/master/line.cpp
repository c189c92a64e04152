#include "line.h"

#include "global.h"
#include "modbus.h"
#include "registers.h"

#include <algorithm>
#include <iterator>

namespace tvm::master {
namespace {

// Write timeout of an open line: a request of 8 bytes takes 67 ms at 1200 bit/s.
constexpr std::int32_t kWriteTimeoutMs = 500;

}  // namespace

int ModeCode(const LineSettings& line) {
    const int parity = line.parity == Parity::Odd    ? sio::kParityOdd
                       : line.parity == Parity::Even ? sio::kParityEven
                                                     : sio::kParityNone;
    return parity | sio::kBits8 | (line.stopBits == 2 ? sio::kStop2 : sio::kStop1);
}

bool RateSupported(std::int32_t baud) {
    return baud >= kMinRate && baud <= kMaxRate;
}

std::vector<std::int32_t> ListedRates() {
    std::vector<std::int32_t> rates;
    for (const Global::BaudCodeRow& row : Global::BaudCodeTable()) {
        rates.push_back(row.rate);
    }
    for (std::uint16_t code = 0; code < std::size(device::kModuleBaudRates); ++code) {
        if (const std::int32_t rate = device::ModuleBaudRate(code); rate > 0) {
            rates.push_back(rate);
        }
    }
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

int ApplyLine(PComm& pcomm, int port, const LineSettings& line) {
    if (!RateSupported(line.baud) || (line.stopBits != 1 && line.stopBits != 2)) {
        return kSioBadParam;
    }
    const std::int32_t code = Global::BaudToCode(line.baud);
    const int mode = ModeCode(line);
    const int set =
        code >= 0 ? pcomm.sio_ioctl(port, code, mode) : pcomm.sio_ioctl_bps(port, line.baud, mode);
    if (set != kSioOk) {
        return set;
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

}  // namespace tvm::master
