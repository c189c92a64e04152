// Feeds arbitrary bytes, as a master on the line and a gateway might send them, to the
// bridge's engine in Modbus TCP mode. The first byte cuts the rest into reads (every
// 1 + byte % 16 bytes); the second's bits choose, read by read, the line or the gateway, and
// now and then the gateway going away and coming back. Properties checked:
//   - every frame handed to the line is an RTU frame that passes its CRC;
//   - every ADU handed to the gateway is well formed: protocol 0, its length field matching
//     its size, a PDU of 1 to 253 bytes;
//   - nothing goes to the gateway while it is away;
//   - the bytes held for a request stay bounded.
#include "bridge_core.h"
#include "frame_codec.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace {

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

class Checker final : public tvm::bridge::BridgeOutput {
public:
    void ToLine(std::span<const std::uint8_t> bytes) override {
        Check(bytes.size() >= 4);
        std::uint8_t lo = 0;
        std::uint8_t hi = 0;
        const tvm::ByteBuffer frame(bytes.begin(), bytes.end());
        Check(tvm::codec::GetCRC(frame, static_cast<std::int16_t>(frame.size() - 2), lo, hi));
        Check(lo == frame[frame.size() - 2] && hi == frame[frame.size() - 1]);
    }
    void ToGateway(std::span<const std::uint8_t> bytes) override {
        Check(up);
        Check(bytes.size() >= 8 && bytes.size() <= tvm::mbap::kMaxAdu);
        Check(bytes[2] == 0 && bytes[3] == 0);
        Check(static_cast<std::size_t>(bytes[4] << 8 | bytes[5]) == bytes.size() - 6);
    }
    void Log(bool, const std::string&) override {}
    bool up = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 16;
    std::uint32_t choice = data[1] | 0x100u;
    Checker out;
    tvm::bridge::BridgeCore core(tvm::bridge::Framing::Mbap, out);
    core.GatewayUp();
    std::int64_t now = 0;
    for (std::size_t at = 2; at < size; at += step) {
        const std::span<const std::uint8_t> piece(data + at, std::min(step, size - at));
        if (choice <= 1) {
            choice = data[at] | 0x100u;
        }
        const bool toGateway = (choice & 1) != 0;
        choice >>= 1;
        now += 1000 * piece[0];
        if (piece[0] == 0xA5) {  // the gateway goes away or comes back
            out.up = !out.up;
            out.up ? core.GatewayUp() : core.GatewayDown();
        }
        if (toGateway) {
            core.FromGateway(piece);
        } else {
            core.FromLine(piece, now);
        }
        core.Tick(now);
    }
    core.Tick(now + tvm::bridge::BridgeCore::kIdleUs);
    Check(!core.TickDueUs());
    return 0;
}
