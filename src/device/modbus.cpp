#include "modbus.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

namespace tvm::device {

bool CrcHolds(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) {
        return false;
    }
    const std::size_t n = frame.size() - 2;
    const std::uint16_t crc = codec::Crc16Modbus(frame.data(), n);
    return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

namespace {

std::uint16_t WordAt(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}

void AppendCrc(ByteBuffer& frame) {
    const std::uint16_t crc = codec::Crc16Modbus(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool StationMatches(std::uint8_t station, const Request& request) {
    return request.station == 0 || station == request.station;
}

std::string Hex2(unsigned value) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%02X", value & 0xFFu);
    return text.data();
}

}  // namespace

std::string_view ExceptionName(std::uint8_t code) {
    static constexpr std::array<std::string_view, 12> kNames{
        "unknown exception",  "illegal function",         "illegal data address",
        "illegal data value", "server device failure",    "acknowledge",
        "server device busy", "negative acknowledge",     "memory parity error",
        "unknown exception",  "gateway path unavailable", "gateway target device failed to respond",
    };
    return code < kNames.size() ? kNames[code] : kNames[0];
}

std::string DescribeException(std::uint8_t code) {
    return "exception " + Hex2(code) + ": " + std::string(ExceptionName(code));
}

ByteBuffer RequestBody(const Request& request) {
    return {request.station,
            static_cast<std::uint8_t>(request.function),
            static_cast<std::uint8_t>(request.reg >> 8),
            static_cast<std::uint8_t>(request.reg & 0xFF),
            static_cast<std::uint8_t>(request.value >> 8),
            static_cast<std::uint8_t>(request.value & 0xFF)};
}

ByteBuffer EncodeRequest(const Request& request) {
    ByteBuffer frame = RequestBody(request);
    const std::uint16_t crc = codec::Crc16Modbus(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::optional<Request> DecodeRequest(std::span<const std::uint8_t> frame) {
    if (frame.size() != kRequestLength || !CrcHolds(frame) ||
        (frame[1] != kFuncRead && frame[1] != kFuncWrite)) {
        return std::nullopt;
    }
    return Request{frame[0], static_cast<Function>(frame[1]), WordAt(frame, 2), WordAt(frame, 4)};
}

std::size_t ReplyLength(const Request& request) {
    return request.function == Function::ReadHolding ? 5 + 2 * std::size_t{request.value}
                                                     : kWriteReplyLength;
}

ByteBuffer ReadReply(std::uint8_t station, std::span<const std::uint16_t> values) {
    ByteBuffer frame{station, kFuncRead, static_cast<std::uint8_t>(2 * values.size())};
    for (const std::uint16_t value : values) {
        frame.push_back(static_cast<std::uint8_t>(value >> 8));
        frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    AppendCrc(frame);
    return frame;
}

ByteBuffer ExceptionReply(std::uint8_t station, std::uint8_t function, std::uint8_t code) {
    ByteBuffer frame{station, static_cast<std::uint8_t>(function | kExceptionFlag), code};
    AppendCrc(frame);
    return frame;
}

namespace {

// The longest stretch the finder takes for a frame: a reply whose byte count is 255.
constexpr std::size_t kMaxCandidate = 5 + 255;
// The shortest stretch it takes for a frame of unknown layout (station, function, CRC).
constexpr std::size_t kMinFrame = 4;

// One zero byte through the CRC-16/MODBUS register (reflected polynomial 0xA001).
constexpr std::uint16_t ShiftZeroByte(std::uint16_t reg) {
    for (int bit = 0; bit < 8; ++bit) {
        reg = static_cast<std::uint16_t>((reg & 1U) != 0 ? (reg >> 1) ^ 0xA001U : reg >> 1);
    }
    return reg;
}

// The CRC register pushed through k zero bytes, for every k up to kMaxCandidate, as two
// 256-entry tables per k (the register is linear over GF(2), so its low and high byte
// contribute independently). 2 x 261 x 512 bytes, made by the compiler: a process that
// checks one reply pages in the two rows it uses and builds nothing.
class ZeroShift {
public:
    constexpr ZeroShift() {
        std::uint16_t basis[16] = {};
        for (std::size_t bit = 0; bit < 16; ++bit) {
            basis[bit] = static_cast<std::uint16_t>(1U << bit);
        }
        for (std::size_t k = 0; k <= kMaxCandidate; ++k) {
            // Entries [2^b, 2^(b+1)) are entries [0, 2^b) with bit b's image added.
            for (std::size_t b = 0; b < 8; ++b) {
                const std::size_t top = std::size_t{1} << b;
                for (std::size_t v = 0; v < top; ++v) {
                    lo_[k][top | v] = lo_[k][v] ^ basis[b];
                    hi_[k][top | v] = hi_[k][v] ^ basis[8 + b];
                }
            }
            for (std::uint16_t& b : basis) {
                b = ShiftZeroByte(b);
            }
        }
    }
    static const ZeroShift& Instance();
    std::uint16_t Apply(std::size_t k, std::uint16_t reg) const {
        return static_cast<std::uint16_t>(lo_[k][reg & 0xFF] ^ hi_[k][reg >> 8]);
    }

private:
    // Plain arrays: the compiler's count of constant-evaluation steps stays within its limit.
    std::uint16_t lo_[kMaxCandidate + 1][256] = {};
    std::uint16_t hi_[kMaxCandidate + 1][256] = {};
};

constexpr ZeroShift kZeroShift;
const ZeroShift& ZeroShift::Instance() {
    return kZeroShift;
}

// Whether any stretch of a burst of up to kMaxCandidate bytes passes its CRC, in constant
// time after one pass over the burst. With P[i] the register after the burst's first i bytes
// and Z(k, r) the register r pushed through k zero bytes, the register after bytes [s, e)
// from the initial 0xFFFF is P[e] ^ Z(e - s, P[s] ^ 0xFFFF) (the idea behind zlib's
// crc32_combine); a frame run through with its CRC trailer leaves 0. So a stretch is a frame
// exactly when P[e] == Z(e - s, P[s] ^ 0xFFFF).
class CrcIndex {
public:
    explicit CrcIndex(std::span<const std::uint8_t> burst)
        : burst_(burst), prefix_(burst.size() + 1) {
        prefix_[0] = 0xFFFF;
        codec::Crc16Running(burst.data(), burst.size(), prefix_.data() + 1);
    }
    // burst[offset, offset + length) is a frame with a good CRC; false for fewer than three
    // bytes and for stretches that do not fit.
    bool Holds(std::size_t offset, std::size_t length) const {
        if (length < 3 || offset > burst_.size() || length > burst_.size() - offset) {
            return false;
        }
        if (length > kMaxCandidate) {
            return CrcHolds(burst_.subspan(offset, length));
        }
        const auto seed = static_cast<std::uint16_t>(prefix_[offset] ^ 0xFFFF);
        return prefix_[offset + length] == ZeroShift::Instance().Apply(length, seed);
    }

private:
    std::span<const std::uint8_t> burst_;
    std::vector<std::uint16_t> prefix_;
};

// Functions whose replies carry a byte count in their third byte: reads of coils, inputs and
// registers, the event log, the server id, file records, read/write registers.
bool CountsBytes(std::uint8_t function) {
    switch (function) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x0C:
        case 0x11:
        case 0x14:
        case 0x15:
        case 0x17:
            return true;
        default:
            return false;
    }
}

// The lengths a frame starting at offset can have, read off its own layout: the exception
// layout, the fixed 8 bytes of requests and of write replies, a byte-count reply, the reply
// the request expects, and the rest of the burst when it is short enough to be one frame
// (first, so a burst that is one frame is taken whole). Zeros fill the unused places.
std::array<std::size_t, 5> CandidateLengths(std::span<const std::uint8_t> burst, std::size_t offset,
                                            const Request* request) {
    std::array<std::size_t, 5> lengths{};
    const std::size_t rest = burst.size() - offset;
    const std::uint8_t function = burst[offset + 1];
    std::size_t n = 0;
    if (rest <= kMaxCandidate) {
        lengths[n++] = rest;
    }
    if ((function & kExceptionFlag) != 0) {
        lengths[n++] = kExceptionLength;
    } else {
        lengths[n++] = kRequestLength;
        if (rest > 2 && CountsBytes(function)) {
            lengths[n++] = 5 + std::size_t{burst[offset + 2]};
        }
        if (request != nullptr && function == static_cast<std::uint8_t>(request->function)) {
            lengths[n++] = ReplyLength(*request);
        }
    }
    return lengths;
}

// The frame at offset that answers request, if any; index knows the burst's CRCs.
Reply AnswerAt(std::span<const std::uint8_t> burst, const CrcIndex& index, std::size_t offset,
               const Request& request) {
    const auto rest = burst.subspan(offset);
    if (rest.size() < kExceptionLength || !StationMatches(rest[0], request)) {
        return {};
    }
    const auto function = static_cast<std::uint8_t>(request.function);
    Reply reply;
    reply.station = rest[0];
    reply.offset = offset;
    if (rest[1] == (function | kExceptionFlag)) {
        if (index.Holds(offset, kExceptionLength)) {
            reply.kind = ReplyKind::Exception;
            reply.exception = rest[2];
            reply.length = kExceptionLength;
        }
        return reply;
    }
    const std::size_t length = ReplyLength(request);
    if (rest[1] != function || rest.size() < length) {
        return {};
    }
    if (request.function == Function::ReadHolding) {
        if (rest[2] != 2 * request.value || !index.Holds(offset, length)) {
            return {};
        }
        reply.kind = ReplyKind::Values;
        for (std::size_t i = 0; i < request.value; ++i) {
            reply.values.push_back(WordAt(rest, 3 + 2 * i));
        }
    } else {
        if (WordAt(rest, 2) != request.reg || !index.Holds(offset, length)) {
            return {};
        }
        reply.kind = ReplyKind::Echo;
        reply.values.push_back(WordAt(rest, 4));
    }
    reply.length = length;
    return reply;
}

}  // namespace

Reply FindReply(std::span<const std::uint8_t> burst, const Request& request, std::size_t from) {
    const CrcIndex index(burst);
    for (std::size_t offset = from; offset + kExceptionLength <= burst.size(); ++offset) {
        Reply reply = AnswerAt(burst, index, offset, request);
        if (reply.kind != ReplyKind::None) {
            return reply;
        }
    }
    return {};
}

std::optional<FrameSpan> FindFrame(std::span<const std::uint8_t> burst, std::size_t from) {
    const CrcIndex index(burst);
    for (std::size_t offset = from; offset + kMinFrame <= burst.size(); ++offset) {
        for (const std::size_t length : CandidateLengths(burst, offset, nullptr)) {
            if (length >= kMinFrame && index.Holds(offset, length)) {
                return FrameSpan{offset, length};
            }
        }
    }
    return std::nullopt;
}

Mismatch DescribeMismatch(std::span<const std::uint8_t> burst, const Request& request) {
    const ByteBuffer echo = EncodeRequest(request);
    const auto function = static_cast<std::uint8_t>(request.function);
    const CrcIndex index(burst);
    std::size_t echoBytes = 0;
    // The first frame in the burst, its length read off its layout; an echo
    // of our own request is passed over for whatever follows it.
    for (std::size_t offset = 0; offset + kMinFrame <= burst.size(); ++offset) {
        for (const std::size_t length : CandidateLengths(burst, offset, &request)) {
            if (length < kMinFrame || !index.Holds(offset, length)) {
                continue;
            }
            const auto frame = burst.subspan(offset, length);
            if (std::equal(frame.begin(), frame.end(), echo.begin(), echo.end())) {
                echoBytes += length;
                offset += length - 1;
                break;
            }
            if (!StationMatches(frame[0], request)) {
                return {MismatchKind::OtherStation,
                        "reply from station " + std::to_string(frame[0]) + ", expected station " +
                            std::to_string(request.station)};
            }
            if ((frame[1] & ~kExceptionFlag) != function) {
                return {MismatchKind::OtherFunction,
                        "function " + Hex2(frame[1]) + ", expected " + Hex2(function)};
            }
            if (request.function == Function::WriteSingle && frame.size() == kWriteReplyLength) {
                return {MismatchKind::OtherFrame,
                        "an echo of register " + Hex2(frame[2]) + " " + Hex2(frame[3]) +
                            ", expected " + Hex2(request.reg >> 8) + " " + Hex2(request.reg)};
            }
            if (request.function == Function::ReadHolding && frame.size() == ReplyLength(request)) {
                return {MismatchKind::OtherFrame,
                        "byte count " + Hex2(frame[2]) + ", expected " + Hex2(2 * request.value)};
            }
            return {MismatchKind::OtherFrame, "a frame of " + std::to_string(frame.size()) +
                                                  " bytes, expected " +
                                                  std::to_string(ReplyLength(request))};
        }
    }
    // Our echo and nothing else; an echo with noise or a garbled reply beside it is the
    // garbling that matters.
    if (echoBytes > 0 && echoBytes == burst.size()) {
        return {MismatchKind::OtherFrame, std::string(kEchoOfRequest)};
    }
    return {MismatchKind::BadCrc, std::string(kBadCrc)};
}

std::string ExplainMismatch(std::span<const std::uint8_t> burst, const Request& request) {
    return DescribeMismatch(burst, request).why;
}

MismatchKind ClassifyMismatch(std::span<const std::uint8_t> burst, const Request& request) {
    return DescribeMismatch(burst, request).kind;
}

std::int64_t CharTimeUs(std::int32_t baud, bool parity, int stopBits, std::size_t chars) {
    if (baud <= 0) {
        return 0;
    }
    const std::int64_t bits =
        (1 + 8 + (parity ? 1 : 0) + stopBits) * static_cast<std::int64_t>(chars);
    return (bits * 1'000'000 + baud - 1) / baud;
}

}  // namespace tvm::device
