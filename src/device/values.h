// Values as people type and read them: the number grammar both the window and the tool
// accept, the rounding and ranges of each typed encoding, and the text a register value
// shows as. One home, so a value typed in either gives the same bytes.
//
// Number grammar (ReadNumber):
//   - surrounding blanks (ASCII space or tab) are ignored;
//   - one leading '+' or '-';
//   - ASCII digits 0-9 only, with at most one '.' as the decimal point and at least one digit
//     on either side of it ("5.", ".5" and "-.5" are numbers);
//   - nothing else: no exponent, no hexadecimal prefix, no ',' separator, no digits of other
//     scripts, no "inf" or "NaN", no blanks inside.
// The value is the decimal text read as the nearest double. An encoding then rounds it to a
// whole number, a half going to the even neighbour, and accepts the result only within its
// range; anything else is refused and nothing is sent.
#ifndef TVM_DEVICE_VALUES_H
#define TVM_DEVICE_VALUES_H

#include "registers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::device {

// nullopt for anything outside the grammar. Values too large for a double read as
// +-infinity, values too small as 0.
std::optional<double> ReadNumber(std::string_view text);

// A whole number in the grammar from lo to hi, for a setting that is a count, an address or
// an identifier rather than a measured value: "17", "017", "+17" and "17.0" are 17, while a
// fraction ("17.5") is refused, not rounded. Read exactly, digit by digit, so every whole
// number of an int64 means itself.
std::optional<std::int64_t> ReadWhole(std::string_view text, std::int64_t lo, std::int64_t hi);
// A number in the grammar from lo to hi, as ReadNumber reads it (never NaN or infinite).
std::optional<double> ReadNumberWithin(std::string_view text, double lo, double hi);
// A raw 16-bit register value as typed where one is asked for: a whole number from 0 to 65535
// (ReadWhole), or "0x" (or "0X") and one to four hexadecimal digits, blanks around allowed.
std::optional<std::uint16_t> ReadRawValue(std::string_view text);

// How typed text becomes a 16-bit register value (or the station byte).
enum class TypedEncoding : std::uint8_t {
    Station,     // rounded, 0 to 255; 0 (the broadcast) only when typed as zero, not ".5"
    Whole16,     // rounded, -32768 to 32767, two's complement
    Tenths16,    // times 10 in double precision, rounded, -32768 to 32767
    Unsigned16,  // rounded, 0 to 65535
};

// The raw value of text in the encoding, or nullopt when it is not a number in range.
std::optional<std::uint16_t> EncodeTyped(TypedEncoding encoding, std::string_view text);
// The accepted range as the refusal text names it ("0 to 255", "-3276.8 to 3276.7").
std::string AcceptedRange(TypedEncoding encoding);

// Signed tenths as shown: 235 -> "23.5", 250 -> "25", -5 -> "-0.5", 0 -> "0".
std::string FormatTenths(std::int32_t tenths);

// A register value decoded once, for every edge that shows it: what kind of value it is and
// its text. Numbers carry the register's unit; a sensor error and a choice do not.
enum class ValueKind : std::uint8_t {
    Number,       // "23.5", "300"
    SensorError,  // a measured register's kSensorError: "Err"
    Choice,       // "9600", "even", or "code N" for a code the register does not list
};
struct Value {
    ValueKind kind = ValueKind::Number;
    std::uint16_t raw = 0;
    std::string text;
    std::string_view unit;  // Number only; empty otherwise
    // As a JSON literal: numbers as numbers, tenths always with one decimal ("24.0"), a
    // choice that names a number (a baud rate, stop bits) as that number, other choices as
    // strings ("even"), a sensor error as null.
    std::string json;
    // A stored setting whose value lies outside what the register accepts (a module answering
    // 0x7FFF for an offset); the text is still the value, the caller adds the remark.
    bool outOfRange = false;

    // "23.5 degC", "Err", "even".
    std::string WithUnit() const { return unit.empty() ? text : text + " " + std::string(unit); }
};
Value Decode(const RegisterSpec& spec, std::uint16_t raw);
inline constexpr std::string_view kSensorErrorText = "Err";
// A register value as people read it: Decode(spec, raw).text.
std::string FormatValue(const RegisterSpec& spec, std::uint16_t raw);

// Typed text for a writable register: a choice's name (any case) for choice registers,
// else a number in the window's grammar rounded as its scale says. Checked against the
// register's write range. On failure, error says why ("must be from -12.8 to 12.7",
// "must be one of: none, odd, even").
std::optional<std::uint16_t> ParseValue(const RegisterSpec& spec, std::string_view text,
                                        std::string* error = nullptr);
// The write range as text: "1 to 247", "-12.8 to 12.7", "none, odd, even".
std::string DescribeRange(const RegisterSpec& spec);

}  // namespace tvm::device

#endif  // TVM_DEVICE_VALUES_H
