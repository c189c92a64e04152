#include "line.h"

#include "global.h"
#include "modbus.h"

#include <algorithm>

namespace tvm::cli {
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
