// The console's command side and reply decoding as data: one table with a row per command
// button, one table with a row per reply decode, and the plain conversions both use.
//
// A request is written as hex text before it becomes bytes: the station address byte, the
// row's fixed text (FixedText: function, register and, for reads and fixed writes, the
// quantity or value), then the value bytes of the row's encoding, high byte first, one blank
// between bytes. The CRC is added by codec::CompleteFrame.
//
// Numbers typed by the operator (station address and value boxes) follow the module's
// value grammar (device/values.h): decimal text, rounded to a whole number with halves to the
// even neighbour, accepted only within the encoding's range (AcceptedRange); anything else is
// refused and nothing is sent. The functions here give the device library's values as the
// request's hex text.
#ifndef TVM_CONSOLE_COMMANDS_H
#define TVM_CONSOLE_COMMANDS_H

#include "modbus.h"
#include "registers.h"

#include <QColor>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tvm {

// How a command produces the value bytes that follow its fixed text.
enum class ValueEncoding : std::uint8_t {
    None,           // the fixed text ends the request
    Whole16,        // typed whole number, 16-bit two's complement: "HH LL"
    Tenths16,       // typed decimal times 10, 16-bit two's complement: "HH LL"
    DeviceAddress,  // typed 32-bit v: low byte of v/256 (toward zero), low byte of v%256
    ListPosition,   // zero-based position of the list's selected entry: "PP"
    Guard,          // the row's fixed 16-bit guard value: "HH LL"
};

// What a button does to its field before sending.
enum class Prepare : std::uint8_t {
    Nothing,
    BlankText,   // text box set to a single blank " "
    ClearList,   // drop-down list loses its selection
    ButtonFace,  // filled circle takes the button-face colour
    ZeroText,    // text box set to "0"; the button sends nothing
};

struct CommandSpec {
    const char* button;  // object name of the push button
    device::Function function;
    std::uint16_t reg;     // register the command addresses
    bool sends;            // false: the button only prepares its field
    bool setsPendingCode;  // false: PendingCode is left as it is
    std::int32_t pendingCode;
    Prepare prepares;
    const char* field;  // the control prepared, or the one the value is read from; or nullptr
    ValueEncoding encoding;
    std::uint16_t value;  // reads: the quantity; fixed writes and Guard: the value written
};

// How a decode shows the reply's value bytes.
enum class DecodeKind : std::uint8_t {
    Measured,      // signed tenths of bytes 3,4 as a decimal number; -2048 shows "Err"
    SignedTenths,  // signed tenths of bytes 3,4 as a decimal number
    Unsigned16,    // byte 3 * 256 + byte 4, 0..65535, in decimal
    LowByte,       // byte 4, 0..255, in decimal
    ListPosition,  // selects the list entry at position byte 4 (none beyond the list)
    FillColour,    // circle fill colour byte 4 * 255, red in the lowest 8 bits
    ResetEcho,     // bytes 4,5 equal to the reset guard value: "Reset successful"
};

struct DecodeSpec {
    std::int32_t code;  // PendingCode
    const char* field;  // control that shows the value; nullptr for ResetEcho
    DecodeKind kind;
};

namespace commands {

// PendingCode values with a fixed meaning outside the decode table.
inline constexpr std::int32_t kLogOnly = 0;
inline constexpr std::int32_t kCycleOff = -1;

// The module's baud-rate list (`bt`): position 8 ("43000") is not supported and is replaced
// by position 5 ("9600") whenever it becomes the selection.
inline constexpr int kBaudPositionUnsupported = device::kUnsupportedBaudCode;
inline constexpr int kBaudPositionFallback = device::kResetBaudCode;

// Byte positions in a reply, counted from the station address byte.
inline constexpr std::size_t kReplyValueHigh = 3;
inline constexpr std::size_t kReplyValueLow = 4;
inline constexpr std::size_t kReplyEchoLow = 5;

// Every command button of the window, hidden ones included, in register order.
std::span<const CommandSpec> CommandTable();
// Every reply decode, one row per PendingCode that fills something.
std::span<const DecodeSpec> DecodeTable();
// nullptr when not in the table.
const CommandSpec* FindCommand(std::string_view button);
// The text after the station address byte, beginning with a blank: " 03 00 00 00 01" for a
// read, " 06 00 06 00 01" for a fixed write, " 06 00 03 00 " for a list position (whose high
// byte is 00), " 06 00 04 " for a typed value or a guard. Empty for a row that sends nothing.
QString FixedText(const CommandSpec& spec);
const DecodeSpec* FindDecode(std::int32_t code);

// The typed-number grammar of device::ReadNumber; nullopt for anything else.
std::optional<double> ReadNumber(QStringView text);
// Nearest whole number, a half going to the even neighbour (2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
double RoundHalfEven(double x);

// "HH" upper-case hex of the low 8 bits of value.
QString HexByte(std::uint32_t value);
// "HH LL": the two bytes of value, high byte first.
QString HexWord(std::uint16_t value);

// Station address: the rounded number, 0..255 (so 247 -> "F7", 2.5 -> "02"); a number
// outside the range is refused rather than wrapped onto another station or the broadcast.
std::optional<QString> EncodeStation(QStringView text);
// Rounded to -32768..32767, two bytes (300 -> "01 2C", -1 -> "FF FF").
std::optional<QString> EncodeWhole16(QStringView text);
// Tenths: the number times 10 (in double precision), rounded to -32768..32767, two bytes
// (-0.5 -> "FF FB", 0.25 -> "00 02", 0.35 -> "00 04").
std::optional<QString> EncodeTenths16(QStringView text);
// Device address: rounded to 0..65535, two bytes (300 -> "01 2C"); 65536 and -1 are
// refused rather than wrapped.
std::optional<QString> EncodeDeviceAddress(QStringView text);
// Encodes typed text with one of the typed encodings (Whole16, Tenths16, DeviceAddress).
std::optional<QString> EncodeTyped(ValueEncoding encoding, QStringView text);
// The accepted range of a typed encoding, or of the station address for None, as operator
// text ("-32768 to 32767").
QString AcceptedRange(ValueEncoding encoding);

// Signed tenths as shown in the fields: 235 -> "23.5", 250 -> "25", -5 -> "-0.5", 0 -> "0".
QString FormatTenths(std::int32_t tenths);
// Fill colour of a two-state circle: state * 255 as a 32-bit value, red in the lowest 8 bits,
// then green, then blue (0 black, 1 pure red, 2 red 254 green 1).
QColor FillColourOf(std::uint8_t state);

}  // namespace commands
}  // namespace tvm

#endif  // TVM_CONSOLE_COMMANDS_H
