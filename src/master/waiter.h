// Time and waiting for the Modbus master: a microsecond clock, a wait that ends early when
// received bytes may be waiting, and a precise sleep. EventWaiter (event_waiter.h) is the real
// one; tests drive a virtual one.
#ifndef TVM_MASTER_WAITER_H
#define TVM_MASTER_WAITER_H

#include <cstdint>

namespace tvm::master {

class Waiter {
public:
    virtual ~Waiter() = default;
    // Microseconds from an arbitrary origin; never goes back.
    virtual std::int64_t NowUs() = 0;
    // Returns by untilUs, earlier when bytes may have arrived on an open port or something
    // else needs the program (a signal). Returns at once when untilUs has passed.
    virtual void WaitForInput(std::int64_t untilUs) = 0;
    // Returns at untilUs, not before; bytes that arrive meanwhile wait to be read.
    virtual void SleepUntil(std::int64_t untilUs) = 0;
};

}  // namespace tvm::master

#endif  // TVM_MASTER_WAITER_H
