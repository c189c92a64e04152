#include "frame_codec.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tvm::codec {
namespace {

// Table for the reflected polynomial 0xA001: entry i is the register after shifting the
// byte value i through eight rounds of the bitwise algorithm.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto reg = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1U) != 0 ? static_cast<std::uint16_t>((reg >> 1) ^ 0xA001U)
                                  : static_cast<std::uint16_t>(reg >> 1);
        }
        table[i] = reg;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

std::string_view TrimSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// One piece of hex text as a byte. Leading zeros are allowed ("000A" is 0x0A).
std::optional<std::uint8_t> ParseHexByte(std::string_view piece) {
    if (piece.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : piece) {
        const int digit = HexValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16U + static_cast<unsigned>(digit);
        if (value > 0xFFU) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::uint16_t Crc16Modbus(const std::uint8_t* data, std::size_t size) noexcept {
    return Crc16Continue(0xFFFF, data, size);
}

std::uint16_t Crc16Continue(std::uint16_t reg, const std::uint8_t* data,
                            std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        reg = static_cast<std::uint16_t>((reg >> 8) ^ kCrcTable[(reg ^ data[i]) & 0xFFU]);
    }
    return reg;
}

void Crc16Running(const std::uint8_t* data, std::size_t size, std::uint16_t* running) noexcept {
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        reg = static_cast<std::uint16_t>((reg >> 8) ^ kCrcTable[(reg ^ data[i]) & 0xFFU]);
        running[i] = reg;
    }
}

bool GetCRC(const ByteBuffer& Data, std::int16_t Nums, std::uint8_t& crcL, std::uint8_t& crcH) {
    if (Nums > 0 && static_cast<std::size_t>(Nums) > Data.size()) {
        return false;
    }
    const std::size_t count = Nums > 0 ? static_cast<std::size_t>(Nums) : 0U;
    const std::uint16_t reg = Crc16Modbus(Data.data(), count);
    crcL = static_cast<std::uint8_t>(reg % 256U);
    crcH = static_cast<std::uint8_t>(reg / 256U);
    return true;
}

bool CheckCRC(const ByteBuffer& Data, std::int16_t Nums) {
    if (Nums < 3 || static_cast<std::size_t>(Nums) > Data.size()) {
        return false;
    }
    std::uint8_t crcL = 0;
    std::uint8_t crcH = 0;
    if (!GetCRC(Data, static_cast<std::int16_t>(Nums - 2), crcL, crcH)) {
        return false;
    }
    const auto n = static_cast<std::size_t>(Nums);
    return crcL == Data[n - 2] && crcH == Data[n - 1];
}

std::string GetHEXString(const ByteBuffer& bData) {
    std::string text;
    if (bData.empty()) {
        return text;
    }
    text.reserve(bData.size() * 3 - 1);
    for (std::size_t i = 0; i < bData.size(); ++i) {
        if (i != 0) {
            text.push_back(' ');
        }
        text.push_back(kHexDigits[bData[i] >> 4]);
        text.push_back(kHexDigits[bData[i] & 0x0FU]);
    }
    return text;
}

std::optional<ByteBuffer> GetByteArrForHexString(std::string_view inHexString,
                                                 std::string_view Delimiter) {
    const std::string_view text = TrimSpaces(inHexString);
    if (text.empty() || Delimiter.empty()) {
        return std::nullopt;
    }
    ByteBuffer bytes;
    bytes.reserve(text.size() / 3 + 1);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(Delimiter, start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const auto value = ParseHexByte(piece);
        if (!value) {
            return std::nullopt;
        }
        bytes.push_back(*value);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + Delimiter.size();
    }
    return bytes;
}

std::optional<std::vector<std::int32_t>> initArr_Long(std::string_view sArr) {
    std::vector<std::int32_t> values;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = sArr.find(',', start);
        std::string_view piece = TrimSpaces(sArr.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // from_chars takes a '-' but no '+'; strip one '+' and refuse a second sign after it.
        if (!piece.empty() && piece.front() == '+') {
            piece.remove_prefix(1);
            if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
                return std::nullopt;
            }
        }
        if (piece.empty()) {
            return std::nullopt;
        }
        std::int32_t value = 0;
        const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (ec != std::errc{} || ptr != piece.data() + piece.size()) {
            return std::nullopt;
        }
        values.push_back(value);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return values;
}

double RoundHalfEven(double x) noexcept {
    if (!std::isfinite(x)) {
        return x;
    }
    double r = std::floor(x);
    const double diff = x - r;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) {
        r += 1.0;
    }
    return r;
}

void byte_to_Integer(float& Nums, std::uint8_t a, std::uint8_t B) noexcept {
    int v = a * 256 + B;
    if (v > 32767) {
        v -= 65536;
    }
    Nums = static_cast<float>(v);
}

std::optional<ByteBuffer> CompleteFrame(std::string_view requestText) {
    auto bytes = GetByteArrForHexString(requestText, " ");
    if (!bytes ||
        bytes->size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()) - 2) {
        return std::nullopt;
    }
    const auto n = bytes->size();
    bytes->resize(n + 2);
    std::uint8_t crcL = 0;
    std::uint8_t crcH = 0;
    if (!GetCRC(*bytes, static_cast<std::int16_t>(n), crcL, crcH)) {
        return std::nullopt;
    }
    (*bytes)[n] = crcL;
    (*bytes)[n + 1] = crcH;
    return bytes;
}

}  // namespace tvm::codec
