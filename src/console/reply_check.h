// What the window makes of one received burst, given the request it is waiting on: which
// frame answers it, what the monitor shows, and what is ignored. No widgets, no I/O.
//
// Monitor lines for a burst (the frame lines are the classic two, "receive: " then the hex):
//   the burst answers the request whole         receive: / <frame>
//   answer with other bytes around it           skipped: <before> / receive: / <frame> /
//                                               skipped: <after>
//   exception reply                             receive: / <frame> / exception 02: illegal
//                                               data address
//   a frame with a good CRC that answers
//   nothing we asked                            receive: / <frame> / ignored: <why>
//   several frames, none of them the answer     ignored: <hex> (<why of the first>)
//   nothing with a good CRC                     receive (bad CRC): <hex>
#ifndef TVM_CONSOLE_REPLY_CHECK_H
#define TVM_CONSOLE_REPLY_CHECK_H

#include "frame_codec.h"
#include "modbus.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <span>

namespace tvm {

struct BurstReport {
    QStringList before;               // monitor lines before the frame's lines
    std::optional<ByteBuffer> frame;  // the frame logged as received; nullopt: none
    QStringList after;                // monitor lines after them
    device::Reply reply;              // kind None: nothing in the burst answers the request
};

// pending: the request waiting for its reply, or nullopt when none is.
BurstReport AssessBurst(std::span<const std::uint8_t> burst,
                        const std::optional<device::Request>& pending);

// "no reply from station 1 (check port, baud rate, parity and station)"; station 0 asks
// every module, so its text says "from any station".
QString NoReplyText(std::uint8_t station);

// How long after a request is sent its reply may still come, in ms: the wire time of the
// request and the longest reply at the line settings, plus a grace for the module's turn-
// around and the window's settle cycle (burst quiet time plus Timer1, about 450 ms).
int ReplyDeadlineMs(std::int32_t baud, bool parity, int stopBits, const device::Request& request);
inline constexpr int kReplyGraceMs = 1000;

}  // namespace tvm

#endif  // TVM_CONSOLE_REPLY_CHECK_H
