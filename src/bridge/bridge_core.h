// The bridge's engine, without I/O: RTU requests that a master writes to a serial line, carried
// to a Modbus gateway over TCP, and the gateway's replies carried back as RTU frames.
//
//   master (the console, tvm84h) --RTU--> pseudo-terminal --> BridgeCore --> gateway
//                                                                |  tcp://      MBAP ADUs
//                                                                |  rtu+tcp://  the bytes as they are
//
// Mbap: the line's bytes are cut into RTU requests (a request's length follows from its
// function code; a request of a function not known here ends after kIdleUs of quiet). Each
// becomes an ADU with the next transaction id (mbap::ClientTranslator); only the reply with the
// outstanding id comes back, as its RTU frame with its CRC, so a late reply to a request the
// master gave up never answers a later one. A gateway's exception 0A/0B (nothing answered
// behind it) goes back as no reply, as on a line.
// Rtu: the bytes go both ways unchanged; the master's own framing and late-reply rules apply.
//
// While the gateway is away (GatewayDown until GatewayUp) a request goes nowhere and gets no
// reply, as with a cut cable; the master's own retries and timeouts say so.
//
// Timeline (Mbap, kIdleUs = 20 ms): t=0 the master writes 01 03 00 00 00 01 84 0A (8 bytes,
// function 03: a whole request) -> at once 00 01 00 00 00 06 01 03 00 00 00 01 to the gateway;
// t=3 ms the gateway's ADU 00 01 00 00 00 05 01 03 02 00 EB -> at once 01 03 02 00 EB F8 0B to
// the line. A request of function 0x2B written at t=0 goes out at the first Tick from t=20 ms.
#ifndef TVM_BRIDGE_BRIDGE_CORE_H
#define TVM_BRIDGE_BRIDGE_CORE_H

#include "mbap.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tvm::bridge {

enum class Framing : std::uint8_t { Rtu, Mbap };

// Where the engine's bytes and words go: the real one writes to the pseudo-terminal, the
// socket and standard error; tests record.
class BridgeOutput {
public:
    virtual ~BridgeOutput() = default;
    virtual void ToLine(std::span<const std::uint8_t> bytes) = 0;
    virtual void ToGateway(std::span<const std::uint8_t> bytes) = 0;
    // detail: one line per frame dropped (shown with -v); else a change the operator should
    // see.
    virtual void Log(bool detail, const std::string& line) = 0;
};

struct BridgeCounts {
    std::uint64_t requests = 0;  // whole requests (Mbap) or writes (Rtu) from the line
    std::uint64_t replies = 0;   // frames (Mbap) or reads (Rtu) back to the line
    std::uint64_t whileAway = 0;  // requests that found the gateway away
    std::uint64_t refused = 0;    // Mbap: bytes that were no RTU request (bad CRC, too short)
};

// The length of the RTU request at the front of bytes: a number when its function tells it
// (and the bytes that tell it are there), 0 for a function whose length is not known here,
// nullopt while more bytes are needed to tell.
std::optional<std::size_t> RequestLength(std::span<const std::uint8_t> bytes);

class BridgeCore {
public:
    static constexpr std::int64_t kIdleUs = 20'000;

    BridgeCore(Framing framing, BridgeOutput& out);

    // Bytes the master wrote, at nowUs (any monotonic clock, microseconds).
    void FromLine(std::span<const std::uint8_t> bytes, std::int64_t nowUs);
    // Ends a request held since before nowUs - kIdleUs.
    void Tick(std::int64_t nowUs);
    // When Tick has work: the time the bytes held become a request; nullopt when none held.
    std::optional<std::int64_t> TickDueUs() const;
    void FromGateway(std::span<const std::uint8_t> bytes);
    void GatewayUp();
    void GatewayDown();
    bool Up() const { return up_; }
    const BridgeCounts& Counts() const { return counts_; }

private:
    void Request(std::span<const std::uint8_t> frame);

    Framing framing_;
    BridgeOutput& out_;
    bool up_ = false;
    mbap::ClientTranslator translator_;
    std::vector<std::uint8_t> held_;  // Mbap: the start of a request
    std::int64_t heldSinceUs_ = 0;
    BridgeCounts counts_;
};

}  // namespace tvm::bridge

#endif  // TVM_BRIDGE_BRIDGE_CORE_H
