// What the window makes of one received burst, given the request it is waiting on (or the
// request it gave up, while the line is guarded against its late reply): which frame answers
// it, what the monitor shows, and what is ignored. No widgets, no I/O.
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
//   the reply to a request given up, while
//   the line is guarded                         late reply from station 1, ignored / <hex>
//   nothing with a good CRC                     receive (bad CRC): <hex>
#ifndef TVM_CONSOLE_REPLY_CHECK_H
#define TVM_CONSOLE_REPLY_CHECK_H

#include "reply_rules.h"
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
    // What the burst did for the waiting request: Answered, Refused and Provisional (a write's
    // one copy while the line's echo is unknown) settle it.
    device::Verdict verdict = device::Verdict::Waiting;
    device::Reply reply;  // the frame meant by the verdict
};

// pending: the request waiting for its reply, fed the burst; nullptr when none is. givenUp:
// the request whose reply is guarded against, when no request is waiting.
BurstReport AssessBurst(std::span<const std::uint8_t> burst, device::PendingRequest* pending,
                        const std::optional<device::Request>& givenUp = std::nullopt);

// How long after a request is sent its reply may still come, in ms: the wire time of the
// request and the longest reply at the line settings, plus a grace for the module's turn-
// around and the window's settle cycle (burst quiet time plus Timer1, about 450 ms).
// device::ReplyDeadlineUs with kReplyGraceMs as the timeout, rounded up to whole ms.
int ReplyDeadlineMs(const device::LineSettings& line, const device::Request& request);
inline constexpr int kReplyGraceMs = 1000;

}  // namespace tvm

#endif  // TVM_CONSOLE_REPLY_CHECK_H
