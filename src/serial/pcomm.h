// The serial library the connection is written against: eleven functions, each naming the
// port by its number (COM1 = 1), and a few additions marked as such. Implementations:
// QtPComm (a real port through Qt SerialPort) and, in the tests, a recording fake. Results:
// 0 is success wherever a result is tested; negative values are failures (see SioResult).
#ifndef TVM_SERIAL_PCOMM_H
#define TVM_SERIAL_PCOMM_H

#include "open_failure.h"

#include <QString>

#include <cstdint>

namespace tvm {

// Result codes of this layer. sio_read returns a byte count (>= 0) or one of these.
enum SioResult : int {
    kSioOk = 0,
    kSioNotOpen = -1,     // the port number is not open in this program
    kSioOpenFailed = -2,  // absent, in use by another program, or refused by the system
    kSioBadParam = -3,    // a code this layer does not know
    kSioFailed = -4,      // the system refused the setting
    kSioDeviceLost = -5,  // the device vanished while open; the handle has been released
};

// Line-setting codes (the mode value is their bitwise OR).
namespace sio {
inline constexpr int kParityNone = 0;
inline constexpr int kParityOdd = 8;
inline constexpr int kParityEven = 24;
inline constexpr int kParityMark = 40;
inline constexpr int kParitySpace = 56;
inline constexpr int kParityMask = 56;
inline constexpr int kBits5 = 0;
inline constexpr int kBits6 = 1;
inline constexpr int kBits7 = 2;
inline constexpr int kBits8 = 3;
inline constexpr int kBitsMask = 3;
inline constexpr int kStop1 = 0;
inline constexpr int kStop2 = 4;
inline constexpr int kStopMask = 4;
// Flow-control mask bits.
inline constexpr int kFlowHardware = 3;
inline constexpr int kFlowSoftware = 12;
}  // namespace sio

class PComm {
public:
    virtual ~PComm() = default;

    // 0 when the port is now open for this program, exclusively; < 0 otherwise.
    virtual int sio_open(int port) = 0;
    // Closes the port; harmless on a port that is not open.
    virtual int sio_close(int port) = 0;
    // Rate by baud code (Global's table), mode = parity | data bits | stop bits codes.
    virtual int sio_ioctl(int port, int baudCode, int mode) = 0;
    // Not part of the eleven: as sio_ioctl with the rate in bit/s instead of a code, for a
    // rate the table lacks (56000). Any rate > 0 is passed to the system, which may refuse it
    // (kSioFailed; LastOpenFailure then kRateRefused with the rate). kSioBadParam for a rate
    // <= 0 or a mode code this layer does not know.
    virtual int sio_ioctl_bps(int port, std::int32_t bps, int mode) = 0;
    virtual int sio_flowctrl(int port, int mask) = 0;
    virtual int sio_DTR(int port, int state) = 0;
    virtual int sio_RTS(int port, int state) = 0;
    // The port's current baud rate in bit/s; <= 0 when unknown or not open.
    virtual long sio_getbaud(int port) = 0;
    // Returns at once: the count of bytes placed at buf[0..], taken from what has arrived
    // (0 when none); < 0 when the port is not open or the device is gone.
    virtual int sio_read(int port, char* buf, int len) = 0;
    // Sends len bytes; takes at most the write timeout in force. Bytes written, or < 0.
    virtual int sio_write(int port, const char* buf, int len) = 0;
    // Fills ms with the port's write timeout in milliseconds.
    virtual int sio_GetWriteTimeouts(int port, std::int32_t& ms) = 0;
    virtual int sio_SetWriteTimeouts(int port, std::int32_t ms) = 0;

    // Not part of the eleven: what device a port number stands for ("" when none), for the
    // operator's eyes only (tooltips).
    virtual QString DescribePort(int /*port*/) { return {}; }
    // Not part of the eleven: why the last sio_open of port, or a setting refused after it
    // (sio_ioctl, sio_ioctl_bps, sio_flowctrl, sio_DTR, sio_RTS), failed. A successful
    // sio_open clears it; sio_close leaves it, so it can be asked after the port has been
    // closed again. kind kNone when nothing failed since, or when the library cannot tell.
    virtual OpenFailureReason LastOpenFailure(int /*port*/) { return {}; }
};

}  // namespace tvm

#endif  // TVM_SERIAL_PCOMM_H
