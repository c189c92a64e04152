// Modbus RTU frames of the TVM84-H module: building requests for functions 03 and 06, and
// finding the frame that answers a request inside a burst of received bytes.
//
// Frame layouts (CRC-16/MODBUS trailer, low byte first):
//   read request       SS 03 RH RL QH QL CL CH          8 bytes (Q: quantity of registers)
//   read reply         SS 03 NN V1H V1L ... CL CH       5 + 2*Q bytes (NN = 2*Q)
//   write request      SS 06 RH RL VH VL CL CH          8 bytes
//   write reply        the request, echoed              8 bytes
//   exception reply    SS (F|80) EE CL CH               5 bytes
//
// Which frame answers a request (FindReply): the same station (any station when the request
// went to the broadcast station 0), the same function, and either the reply layout above with
// the right byte count (reads) or the same register (writes), or the exception layout; its
// CRC holds. Anything before it in the burst is skipped: an adapter's echo of our own read
// request (its byte count is 00), another station's reply, a frame the module sent by itself,
// noise. The first frame that answers wins, so a second identical reply changes nothing.
// An adapter's echo of a write request is byte for byte the module's reply: telling the two
// apart takes what the line is known to do (exchange.h).
#ifndef TVM_DEVICE_MODBUS_H
#define TVM_DEVICE_MODBUS_H

#include "frame_codec.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::device {

enum class Function : std::uint8_t {
    ReadHolding = 0x03,
    WriteSingle = 0x06,
};
inline constexpr std::uint8_t kFuncRead = static_cast<std::uint8_t>(Function::ReadHolding);
inline constexpr std::uint8_t kFuncWrite = static_cast<std::uint8_t>(Function::WriteSingle);
inline constexpr std::uint8_t kExceptionFlag = 0x80;

// Modbus exception codes the module answers with.
inline constexpr std::uint8_t kExIllegalFunction = 0x01;
inline constexpr std::uint8_t kExIllegalAddress = 0x02;
inline constexpr std::uint8_t kExIllegalValue = 0x03;
inline constexpr std::uint8_t kExDeviceFailure = 0x04;  // e.g. a line reset outside its window

// "illegal data address" and the like; "unknown exception" beyond code 0B.
std::string_view ExceptionName(std::uint8_t code);
// "exception 02: illegal data address"
std::string DescribeException(std::uint8_t code);

inline constexpr std::size_t kRequestLength = 8;
inline constexpr std::size_t kExceptionLength = 5;
inline constexpr std::size_t kWriteReplyLength = 8;

struct Request {
    std::uint8_t station = 0;
    Function function = Function::ReadHolding;
    std::uint16_t reg = 0;
    std::uint16_t value = 1;  // quantity for a read, the value for a write

    bool operator==(const Request&) const = default;
};

inline Request ReadRequest(std::uint8_t station, std::uint16_t reg, std::uint16_t quantity = 1) {
    return {station, Function::ReadHolding, reg, quantity};
}
inline Request WriteRequest(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return {station, Function::WriteSingle, reg, value};
}

// The request's six bytes before the CRC.
ByteBuffer RequestBody(const Request& request);
// The complete frame, CRC included.
ByteBuffer EncodeRequest(const Request& request);
// A complete 8-byte function 03/06 frame with a good CRC; nullopt otherwise.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> frame);
// Length of the normal reply to the request (5 + 2*quantity, or 8).
std::size_t ReplyLength(const Request& request);

// The module's side. A read reply: station, 03, byte count, the values high byte first,
// CRC (at most kMaxReadQuantity values). A write reply is EncodeRequest of the request.
ByteBuffer ReadReply(std::uint8_t station, std::span<const std::uint16_t> values);
// An exception reply: station, function | 0x80, code, CRC.
ByteBuffer ExceptionReply(std::uint8_t station, std::uint8_t function, std::uint8_t code);

enum class ReplyKind : std::uint8_t {
    None,       // no frame in the burst answers the request
    Values,     // a read reply: values holds the registers
    Echo,       // a write reply: values holds the echoed value
    Exception,  // an exception reply: exception holds its code
};

struct Reply {
    ReplyKind kind = ReplyKind::None;
    std::uint8_t station = 0;
    std::vector<std::uint16_t> values;
    std::uint8_t exception = 0;
    std::size_t offset = 0;  // where the frame starts in the burst
    std::size_t length = 0;  // its length, CRC included (0 for None)
};

// The first frame in burst, at from or later, that answers request (see the header
// comment). Time linear in the burst: a frame's length is read off its layout, and each
// candidate's CRC is looked up, not recomputed.
Reply FindReply(std::span<const std::uint8_t> burst, const Request& request, std::size_t from = 0);

// A stretch of a burst that passes its CRC.
struct FrameSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool operator==(const FrameSpan&) const = default;
};
// The first frame of any layout in burst at from or later (its length read off its function
// and byte count, or the rest of the burst), whoever sent it; nullopt when none passes.
std::optional<FrameSpan> FindFrame(std::span<const std::uint8_t> burst, std::size_t from = 0);

// Why a burst that holds no reply to the request was not one: what the first frame with a
// good CRC is instead ("reply from station 2, expected station 1", "function 04, expected
// 03", "a frame of 9 bytes, expected 7", ...), passing over an echo of the request itself;
// "an echo of the request" when that is all; kBadCrc when no frame in it passes its CRC.
// Time linear in the burst, as FindReply.
std::string ExplainMismatch(std::span<const std::uint8_t> burst, const Request& request);
inline constexpr std::string_view kBadCrc = "bad CRC";
inline constexpr std::string_view kEchoOfRequest = "an echo of the request";

// What a burst that holds no reply to the request held instead: the kind of what
// ExplainMismatch describes (an echo of the request alone counts as OtherFrame).
enum class MismatchKind : std::uint8_t {
    BadCrc,         // no stretch of the burst passes its CRC (noise, a garbled reply)
    OtherStation,   // a frame from another station
    OtherFunction,  // a frame of another function
    OtherFrame,     // right station and function, wrong byte count or register
};
MismatchKind ClassifyMismatch(std::span<const std::uint8_t> burst, const Request& request);
// Both at once, from one walk of the burst.
struct Mismatch {
    MismatchKind kind = MismatchKind::BadCrc;
    std::string why;
};
Mismatch DescribeMismatch(std::span<const std::uint8_t> burst, const Request& request);

// True when frame ends in the CRC-16/MODBUS (low byte first) of the bytes before it; false
// for fewer than three bytes.
bool CrcHolds(std::span<const std::uint8_t> frame);

// Wire time of n characters at the given line settings (start bit, 8 data bits, parity bit
// when parity is on, stop bits), in microseconds, rounded up.
std::int64_t CharTimeUs(std::int32_t baud, bool parity, int stopBits, std::size_t chars = 1);

}  // namespace tvm::device

#endif  // TVM_DEVICE_MODBUS_H
