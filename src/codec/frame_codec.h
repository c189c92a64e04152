// Frame codec: the conversions between request text, the bytes on the wire and the values
// carried in replies. Pure functions, no state, no I/O, no exceptions.
//
// Wire conventions:
//   - hex text: two upper-case digits per byte, single spaces between bytes, no space at
//     either end ("00 0A FF"); an empty buffer is the empty text;
//   - CRC-16/MODBUS: register 0xFFFF, reflected polynomial 0xA001, no final XOR; the trailer
//     goes on the wire low byte first;
//   - a signed register value is two bytes, high byte first (the earlier byte on the wire).
#ifndef TVM_CODEC_FRAME_CODEC_H
#define TVM_CODEC_FRAME_CODEC_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvm {

// A zero-based dynamic array of bytes; frames and replies are byte buffers.
using ByteBuffer = std::vector<std::uint8_t>;

namespace codec {

// CRC-16/MODBUS of Data[0 .. Nums-1]. crcL gets the low byte, crcH the high byte.
// Nums <= 0 takes no byte (crcL = crcH = 0xFF). Returns false, and leaves crcL/crcH
// untouched, when Nums exceeds Data.size(): nothing outside the buffer is read.
[[nodiscard]] bool GetCRC(const ByteBuffer& Data, std::int16_t Nums, std::uint8_t& crcL,
                          std::uint8_t& crcH);

// The CRC-16/MODBUS register after feeding data[0 .. size-1] (low byte = crcL, high byte =
// crcH). data may be null when size is 0.
[[nodiscard]] std::uint16_t Crc16Modbus(const std::uint8_t* data, std::size_t size) noexcept;
// The CRC register after size more bytes, from reg (Crc16Modbus starts from 0xFFFF). A frame
// run through in full, its CRC trailer included, leaves the register at 0.
[[nodiscard]] std::uint16_t Crc16Continue(std::uint16_t reg, const std::uint8_t* data,
                                          std::size_t size) noexcept;
// The register after each byte from 0xFFFF: running[i] after data[0 .. i]. running holds
// size entries.
void Crc16Running(const std::uint8_t* data, std::size_t size, std::uint16_t* running) noexcept;

// True when the last two of the first Nums bytes of Data are the CRC trailer (low byte
// first) of the bytes before them. False for Nums < 3 and for Nums beyond Data.size().
bool CheckCRC(const ByteBuffer& Data, std::int16_t Nums);

// bData as hex text ("00 0A FF"); the empty text for an empty buffer.
std::string GetHEXString(const ByteBuffer& bData);

// Reads hex numbers separated by Delimiter, after trimming leading and trailing space
// characters (only ' '). One byte per piece, in order; digits 0-9, A-F, a-f.
// Fails (nullopt) when the trimmed text is empty, a piece is empty, a piece is not
// hexadecimal, a piece is above FF, or Delimiter is empty.
[[nodiscard]] std::optional<ByteBuffer> GetByteArrForHexString(std::string_view inHexString,
                                                               std::string_view Delimiter);

// Reads decimal integers separated by ",". A piece may carry surrounding spaces (only ' ') and
// one sign, '+' or '-', directly before its digits. Fails (nullopt) on an empty piece, a
// non-decimal piece, or a value outside 32 bits.
[[nodiscard]] std::optional<std::vector<std::int32_t>> initArr_Long(std::string_view sArr);

// Nearest whole number, a half going to the even neighbour (2.5 -> 2, 3.5 -> 4, -2.5 -> -2),
// whatever the floating-point rounding mode. Infinities and NaN come back as they are.
[[nodiscard]] double RoundHalfEven(double x) noexcept;

// Nums = the signed 16-bit value of a * 256 + B (a: high byte, B: low byte).
void byte_to_Integer(float& Nums, std::uint8_t a, std::uint8_t B) noexcept;

// Completes a request: converts the request text (bytes separated by " "), appends two bytes
// and stores the CRC of the request bytes there, low byte first. The one way every sender
// builds a frame, so the same request text always gives the same frame.
// Fails (nullopt) when the text does not convert, or is longer than 32765 bytes.
[[nodiscard]] std::optional<ByteBuffer> CompleteFrame(std::string_view requestText);

}  // namespace codec
}  // namespace tvm

#endif  // TVM_CODEC_FRAME_CODEC_H
