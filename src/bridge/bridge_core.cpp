#include "bridge_core.h"

#include "frame_codec.h"

namespace tvm::bridge {

std::optional<std::size_t> RequestLength(std::span<const std::uint8_t> b) {
    if (b.size() < 2) {
        return std::nullopt;
    }
    switch (b[1]) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x08:
            return 8;  // station, function, 4 bytes, CRC
        case 0x07:
        case 0x0B:
        case 0x0C:
        case 0x11:
            return 4;  // station, function, CRC
        case 0x0F:
        case 0x10:
            if (b.size() < 7) {
                return std::nullopt;
            }
            return std::size_t{9} + b[6];  // ..., byte count, the bytes, CRC
        case 0x16:
            return 10;
        case 0x17:
            if (b.size() < 11) {
                return std::nullopt;
            }
            return std::size_t{13} + b[10];
        default:
            return 0;
    }
}

BridgeCore::BridgeCore(Framing framing, BridgeOutput& out) : framing_(framing), out_(out) {}

void BridgeCore::FromLine(std::span<const std::uint8_t> bytes, std::int64_t nowUs) {
    if (bytes.empty()) {
        return;
    }
    if (framing_ == Framing::Rtu) {
        ++counts_.requests;
        if (!up_) {
            ++counts_.whileAway;
            out_.Log(true, "gateway away: " + std::to_string(bytes.size()) +
                               " bytes from the line dropped (no reply)");
            return;
        }
        out_.ToGateway(bytes);
        return;
    }
    if (held_.empty()) {
        heldSinceUs_ = nowUs;
    }
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    while (!held_.empty()) {
        const std::optional<std::size_t> length = RequestLength(held_);
        if (!length || *length == 0 || held_.size() < *length) {
            return;  // more bytes, or quiet, end it
        }
        const std::vector<std::uint8_t> frame(held_.begin(),
                                              held_.begin() + static_cast<std::ptrdiff_t>(*length));
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(*length));
        heldSinceUs_ = nowUs;
        Request(frame);
    }
}

std::optional<std::int64_t> BridgeCore::TickDueUs() const {
    if (held_.empty()) {
        return std::nullopt;
    }
    return heldSinceUs_ + kIdleUs;
}

void BridgeCore::Tick(std::int64_t nowUs) {
    if (!held_.empty() && nowUs >= heldSinceUs_ + kIdleUs) {
        const std::vector<std::uint8_t> frame = std::move(held_);
        held_.clear();
        Request(frame);
    }
}

void BridgeCore::Request(std::span<const std::uint8_t> frame) {
    ++counts_.requests;
    const std::optional<std::vector<std::uint8_t>> adu = translator_.Request(frame);
    if (!adu) {
        ++counts_.refused;
        out_.Log(true, "not an RTU request (too short, too long or a bad CRC), dropped: " +
                           mbap::Hex(frame));
        return;
    }
    if (!up_) {
        ++counts_.whileAway;
        out_.Log(true, "gateway away: request to unit " + std::to_string(frame[0]) +
                           " dropped (no reply)");
        return;
    }
    out_.ToGateway(*adu);
}

void BridgeCore::FromGateway(std::span<const std::uint8_t> bytes) {
    if (framing_ == Framing::Rtu) {
        ++counts_.replies;
        out_.ToLine(bytes);
        return;
    }
    std::vector<std::uint8_t> rtu;
    std::vector<std::string> log;
    translator_.Received(bytes, rtu, log);
    for (const std::string& line : log) {
        out_.Log(true, line);
    }
    if (!rtu.empty()) {
        ++counts_.replies;
        out_.ToLine(rtu);
    }
}

void BridgeCore::GatewayUp() {
    up_ = true;
    translator_.Reset();
}

void BridgeCore::GatewayDown() {
    up_ = false;
    translator_.Reset();
}

}  // namespace tvm::bridge
