#include "modbus.h"

#include <algorithm>
#include <array>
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

// The frame at offset that answers request, if any.
Reply AnswerAt(std::span<const std::uint8_t> burst, std::size_t offset, const Request& request) {
    const auto rest = burst.subspan(offset);
    if (rest.size() < kExceptionLength || !StationMatches(rest[0], request)) {
        return {};
    }
    const auto function = static_cast<std::uint8_t>(request.function);
    Reply reply;
    reply.station = rest[0];
    reply.offset = offset;
    if (rest[1] == (function | kExceptionFlag)) {
        if (CrcHolds(rest.first(kExceptionLength))) {
            reply.kind = ReplyKind::Exception;
            reply.exception = rest[2];
            reply.length = kExceptionLength;
        }
        return reply;
    }
    const std::size_t length = ReplyLength(request);
    if (rest[1] != function || rest.size() < length || !CrcHolds(rest.first(length))) {
        return {};
    }
    if (request.function == Function::ReadHolding) {
        if (rest[2] != 2 * request.value) {
            return {};
        }
        reply.kind = ReplyKind::Values;
        for (std::size_t i = 0; i < request.value; ++i) {
            reply.values.push_back(WordAt(rest, 3 + 2 * i));
        }
    } else {
        if (WordAt(rest, 2) != request.reg) {
            return {};
        }
        reply.kind = ReplyKind::Echo;
        reply.values.push_back(WordAt(rest, 4));
    }
    reply.length = length;
    return reply;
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

Reply FindReply(std::span<const std::uint8_t> burst, const Request& request) {
    for (std::size_t offset = 0; offset + kExceptionLength <= burst.size(); ++offset) {
        Reply reply = AnswerAt(burst, offset, request);
        if (reply.kind != ReplyKind::None) {
            return reply;
        }
    }
    return {};
}

namespace {

struct Mismatch {
    MismatchKind kind;
    std::string why;
};

// The one walk behind ExplainMismatch and ClassifyMismatch, so the two always agree.
Mismatch DescribeMismatch(std::span<const std::uint8_t> burst, const Request& request) {
    const ByteBuffer echo = EncodeRequest(request);
    bool sawEcho = false;
    // The stretches of the burst whose CRC holds, longest first from each offset; an echo of
    // our own request is passed over for whatever follows it.
    for (std::size_t offset = 0; offset + 3 <= burst.size(); ++offset) {
        for (std::size_t end = burst.size(); end >= offset + 3; --end) {
            const auto frame = burst.subspan(offset, end - offset);
            if (!CrcHolds(frame)) {
                continue;
            }
            if (std::equal(frame.begin(), frame.end(), echo.begin(), echo.end())) {
                sawEcho = true;
                offset = end - 1;
                break;
            }
            const auto function = static_cast<std::uint8_t>(request.function);
            if (!StationMatches(frame[0], request)) {
                return {MismatchKind::OtherStation,
                        "reply from station " + std::to_string(frame[0]) + ", expected station " +
                            std::to_string(request.station)};
            }
            if (frame.size() >= 4 && (frame[1] & ~kExceptionFlag) != function) {
                return {MismatchKind::OtherFunction,
                        "function " + Hex2(frame[1]) + ", expected " + Hex2(function)};
            }
            if (request.function == Function::WriteSingle && frame.size() == kWriteReplyLength) {
                return {MismatchKind::OtherFrame,
                        "an echo of register " + Hex2(frame[2]) + " " + Hex2(frame[3]) +
                            ", expected " + Hex2(request.reg >> 8) + " " + Hex2(request.reg)};
            }
            return {MismatchKind::OtherFrame, "a frame of " + std::to_string(frame.size()) +
                                                  " bytes, expected " +
                                                  std::to_string(ReplyLength(request))};
        }
    }
    if (sawEcho) {
        return {MismatchKind::OtherFrame, "an echo of the request"};
    }
    return {MismatchKind::BadCrc, std::string(kBadCrc)};
}

}  // namespace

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
