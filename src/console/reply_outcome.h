// How a request sent from the window ended, as the window reports it once per request:
// answered by the module (read value or write echo), refused with a Modbus exception, or left
// without a reply until the no-reply deadline. Other windows (the trend) pace their own
// requests on it.
#ifndef TVM_CONSOLE_REPLY_OUTCOME_H
#define TVM_CONSOLE_REPLY_OUTCOME_H

#include "modbus.h"

#include <QMetaType>

#include <cstdint>

namespace tvm {

enum class ReplyStatus : std::uint8_t {
    Answered,   // value holds the register read, or the value the write echo carries
    Exception,  // exception holds the module's exception code
    NoReply,    // nothing that answers the request came before the deadline
};

struct ReplyOutcome {
    ReplyStatus status = ReplyStatus::NoReply;
    std::int32_t code = 0;    // the PendingCode the request was sent under
    device::Request request;  // what was asked
    std::uint16_t value = 0;
    std::uint8_t exception = 0;
};

}  // namespace tvm

Q_DECLARE_METATYPE(tvm::ReplyOutcome)

#endif  // TVM_CONSOLE_REPLY_OUTCOME_H
