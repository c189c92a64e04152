#include "mbap.h"

#include "frame_codec.h"

#include <algorithm>
#include <cstdio>

namespace tvm::mbap {
namespace {

enum class Fit : std::uint8_t { No, NeedMore, Whole };

std::uint16_t Word(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Whether the n bytes at p can start an ADU, as far as they go.
Fit Plausible(const std::uint8_t* p, std::size_t n) {
    if (n >= 4 && Word(p + 2) != 0) {
        return Fit::No;
    }
    if (n < 6) {
        return Fit::NeedMore;
    }
    const std::uint16_t length = Word(p + 4);
    if (length < kMinLength || length > kMaxLength) {
        return Fit::No;
    }
    if (n < kHeaderSize + 1) {
        return Fit::NeedMore;
    }
    const std::uint8_t function = p[kHeaderSize];
    if ((function & 0x7F) == 0 || ((function & 0x80) != 0 && length != 3)) {
        return Fit::No;
    }
    return n >= std::size_t{6} + length ? Fit::Whole : Fit::NeedMore;
}

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

}  // namespace

std::string Hex(std::span<const std::uint8_t> bytes) {
    return codec::GetHEXString(ByteBuffer(bytes.begin(), bytes.end()));
}

Bytes Encode(const Adu& adu) {
    const auto length = static_cast<std::uint16_t>(adu.pdu.size() + 1);
    // Sized once and filled in place: GCC 12 at -O3 takes an insert after an initializer
    // list for a copy out of bounds (-Warray-bounds).
    Bytes out(kHeaderSize + adu.pdu.size());
    out[0] = static_cast<std::uint8_t>(adu.transaction >> 8);
    out[1] = static_cast<std::uint8_t>(adu.transaction & 0xFF);
    out[2] = 0;  // protocol: Modbus
    out[3] = 0;
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length & 0xFF);
    out[6] = adu.unit;
    std::copy(adu.pdu.begin(), adu.pdu.end(), out.begin() + kHeaderSize);
    return out;
}

Bytes ToRtu(std::uint8_t unit, std::span<const std::uint8_t> pdu) {
    Bytes out;
    out.reserve(pdu.size() + 3);
    out.push_back(unit);
    out.insert(out.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc = codec::Crc16Modbus(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

std::optional<Adu> FromRtu(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4 || frame.size() > kMaxPdu + 3 ||
        codec::Crc16Modbus(frame.data(), frame.size() - 2) !=
            (frame[frame.size() - 2] | (frame[frame.size() - 1] << 8))) {
        return std::nullopt;
    }
    Adu adu;
    adu.unit = frame[0];
    adu.pdu.assign(frame.begin() + 1, frame.end() - 2);
    return adu;
}

void Decoder::Feed(std::span<const std::uint8_t> bytes, std::vector<Adu>& out) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    while (start_ < buffer_.size()) {
        const std::uint8_t* p = buffer_.data() + start_;
        const std::size_t n = buffer_.size() - start_;
        const Fit fit = Plausible(p, n);
        if (fit == Fit::NeedMore) {
            break;
        }
        if (fit == Fit::No) {
            ++start_;
            ++dropped_;
            continue;
        }
        const std::uint16_t length = Word(p + 4);
        Adu adu;
        adu.transaction = Word(p);
        adu.unit = p[6];
        adu.pdu.assign(p + kHeaderSize, p + 6 + length);
        out.push_back(std::move(adu));
        start_ += std::size_t{6} + length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
}

std::size_t Decoder::TakeDropped() {
    const std::size_t n = dropped_;
    dropped_ = 0;
    return n;
}

void Decoder::Clear() {
    buffer_.clear();
    start_ = 0;
    dropped_ = 0;
}

std::optional<Bytes> ClientTranslator::Request(std::span<const std::uint8_t> frame) {
    std::optional<Adu> adu = FromRtu(frame);
    if (!adu) {
        return std::nullopt;
    }
    if (outstanding_) {
        if (givenUp_.size() == kGivenUpKept) {
            givenUp_.erase(givenUp_.begin());
        }
        givenUp_.push_back(*outstanding_);
    }
    adu->transaction = next_++;
    outstanding_ = adu->transaction;
    return Encode(*adu);
}

void ClientTranslator::Received(std::span<const std::uint8_t> bytes, Bytes& rtu,
                                std::vector<std::string>* log) {
    adus_.clear();
    decoder_.Feed(bytes, adus_);
    if (const std::size_t dropped = decoder_.TakeDropped(); dropped > 0) {
        counts_.garbageBytes += dropped;
        if (log != nullptr) {
            log->push_back("garbage on the stream, " + std::to_string(dropped) + " bytes dropped");
        }
    }
    const auto awaited = [this] {
        return outstanding_ ? std::to_string(*outstanding_) : std::string("none");
    };
    for (const Adu& adu : adus_) {
        if (!outstanding_ || adu.transaction != *outstanding_) {
            const auto given = std::find(givenUp_.begin(), givenUp_.end(), adu.transaction);
            const bool late = given != givenUp_.end();
            if (late) {
                givenUp_.erase(given);  // answered now: a second reply to it is unasked
                ++counts_.late;
            } else {
                ++counts_.unasked;
                suspect_ = true;
            }
            if (log != nullptr) {
                log->push_back(
                    (late ? "late reply (transaction " : "reply nobody asked for (transaction ") +
                    std::to_string(adu.transaction) + ", awaited " + awaited() + ") from unit " +
                    std::to_string(adu.unit) + ", dropped: " + Hex(Encode(adu)));
            }
            continue;
        }
        outstanding_.reset();
        if (suspect_) {
            suspect_ = false;
            ++counts_.suspect;
            if (log != nullptr) {
                log->push_back("reply to transaction " + std::to_string(adu.transaction) +
                               " from unit " + std::to_string(adu.unit) +
                               " taken as no reply: the connection sent replies nobody asked "
                               "for");
            }
            continue;
        }
        if (adu.pdu.size() == 2 && (adu.pdu[0] & 0x80) != 0 &&
            (adu.pdu[1] == kExGatewayPath || adu.pdu[1] == kExGatewayTarget)) {
            ++counts_.gatewayExceptions;
            if (log != nullptr) {
                log->push_back("gateway: exception " + Hex2(adu.pdu[1]) + " from unit " +
                               std::to_string(adu.unit) + " (transaction " +
                               std::to_string(adu.transaction) + "), taken as no reply");
            }
            continue;
        }
        const Bytes frame = ToRtu(adu.unit, adu.pdu);
        rtu.insert(rtu.end(), frame.begin(), frame.end());
    }
}

void ClientTranslator::Reset() {
    decoder_.Clear();
    outstanding_.reset();
    givenUp_.clear();
    suspect_ = false;
}

}  // namespace tvm::mbap
