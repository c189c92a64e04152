/*
 * Holds the console's command buttons and reply decodes as constexpr tables built from small row
 * helpers. Buttons are looked up by name and decodes by pending code, in both cases by a linear
 * scan. FixedText turns a row into the hex text that follows the station byte, using the device
 * library's request body. The remaining functions wrap the device library's number parsing,
 * rounding, range and encoding routines in Qt strings and hex text.
 */
#include "commands.h"

#include "registers.h"
#include "values.h"

#include <array>

namespace tvm {
namespace {

using namespace tvm::device;
using V = ValueEncoding;
using P = Prepare;

using F = device::Function;

// A read asks for a quantity of 1 register. Its pending code selects the kDecodes row used on the
// reply, and every read code in kCommands has such a row.
constexpr CommandSpec Read(const char* button, std::uint16_t reg, std::int32_t code,
                           Prepare prepares, const char* field) {
    return {button, F::ReadHolding, reg, true, true, code, prepares, field, V::None, 1};
}

// A write's value bytes come from its field through the encoding, so value stays 0. The reply is
// only logged (kLogOnly).
constexpr CommandSpec Write(const char* button, std::uint16_t reg, ValueEncoding encoding,
                            const char* field) {
    return {button,     F::WriteSingle, reg,      true, true, commands::kLogOnly,
            P::Nothing, field,          encoding, 0};
}

// The value is written as given. The line-reset row passes code 7, which is the ResetEcho decode
// row.
constexpr CommandSpec FixedWrite(const char* button, std::uint16_t reg, std::uint16_t value,
                                 std::int32_t code = commands::kLogOnly,
                                 ValueEncoding encoding = V::None) {
    return {button, F::WriteSingle, reg, true, true, code, P::Nothing, nullptr, encoding, value};
}

// Sends nothing and leaves PendingCode as it is. The button only sets its box to "0", and
// FixedText returns empty for it.
constexpr CommandSpec ResetBox(const char* button, std::uint16_t reg, const char* field) {
    return {button, F::WriteSingle, reg, false, false, 0, P::ZeroText, field, V::None, 0};
}

// clang-format off
constexpr std::array kCommands{
    Read("Command8",   kRegTemperature,      2,  P::BlankText,  "CH1"),
    Read("Command20",  kRegAddress,          9,  P::BlankText,  "fhGPRSaddr"),
    Write("Command21", kRegAddress,          V::DeviceAddress,  "fhGPRSaddr"),
    Read("Command12",  kRegUpdateTime,       32, P::BlankText,  "zhsj"),
    Write("Command16", kRegUpdateTime,       V::Whole16,        "zhsj"),
    Read("Command7",   kRegBaudCode,         10, P::ClearList,  "bt"),
    Write("Command6",  kRegBaudCode,         V::ListPosition,   "bt"),
    Read("Command2",   kRegTempOffset,       31, P::BlankText,  "just1"),
    Write("Command3",  kRegTempOffset,       V::Tenths16,       "just1"),
    ResetBox("Command24", kRegTempOffset,                       "just1"),
    Read("Command19",  kRegHumOffset,        30, P::BlankText,  "RH_OFFSET"),
    Write("Command18", kRegHumOffset,        V::Tenths16,       "RH_OFFSET"),
    ResetBox("Command17", kRegHumOffset,                        "RH_OFFSET"),
    Read("Command15",  kRegLed,              33, P::ButtonFace, "LEDEN"),
    FixedWrite("Command13", kRegLed,         1),
    FixedWrite("Command14", kRegLed,         0),
    Read("Command11",  kRegLedMode,          34, P::ClearList,  "LEDMS"),
    Write("Command10", kRegLedMode,          V::ListPosition,   "LEDMS"),
    Read("Command65",  kRegStopBits,         50, P::ClearList,  "usart_stop"),
    Write("Command64", kRegStopBits,         V::ListPosition,   "usart_stop"),
    Read("Command55",  kRegParity,           51, P::ClearList,  "usart_PS"),
    Write("Command60", kRegParity,           V::ListPosition,   "usart_PS"),
    Read("Command9",   kRegHumidity,         3,  P::BlankText,  "RH"),
    Read("Command30",  kRegAutoSend,         35, P::ButtonFace, "autosenden"),
    FixedWrite("Command32", kRegAutoSend,    1),
    FixedWrite("Command31", kRegAutoSend,    0),
    Read("Command26",  kRegAutoSendInterval, 37, P::BlankText,  "SNEDTIME"),
    Write("Command27", kRegAutoSendInterval, V::Whole16,        "SNEDTIME"),
    Read("Command28",  kRegAutoSendProtocol, 36, P::ClearList,  "protocol"),
    Write("Command25", kRegAutoSendProtocol, V::ListPosition,   "protocol"),
    Read("Command29",  kRegRandomId,         8,  P::BlankText,  "random_ID"),
    FixedWrite("Command38", kRegRestart,     kRestartGuard, commands::kLogOnly, V::Guard),
    FixedWrite("Command61", kRegResetLine,   kResetGuard,   7,                  V::Guard),
};

// One row per pending code. The array bound of 16 must match the number of rows.
constexpr std::array<DecodeSpec, 16> kDecodes{{
    {2,  "CH1",        DecodeKind::Measured},
    {3,  "RH",         DecodeKind::Measured},
    {30, "RH_OFFSET",  DecodeKind::SignedTenths},
    {31, "just1",      DecodeKind::SignedTenths},
    {9,  "fhGPRSaddr", DecodeKind::Unsigned16},
    {8,  "random_ID",  DecodeKind::Unsigned16},
    {32, "zhsj",       DecodeKind::LowByte},
    {37, "SNEDTIME",   DecodeKind::LowByte},
    {10, "bt",         DecodeKind::ListPosition},
    {50, "usart_stop", DecodeKind::ListPosition},
    {51, "usart_PS",   DecodeKind::ListPosition},
    {34, "LEDMS",      DecodeKind::ListPosition},
    {36, "protocol",   DecodeKind::ListPosition},
    {33, "LEDEN",      DecodeKind::FillColour},
    {35, "autosenden", DecodeKind::FillColour},
    {7,  nullptr,      DecodeKind::ResetEcho},
}};
// clang-format on

std::optional<QString> Word(std::optional<std::uint16_t> raw) {
    // A refused number stays nullopt, so the caller gets no bytes.
    if (!raw) {
        return std::nullopt;
    }
    return commands::HexWord(*raw);
}

}  // namespace

namespace commands {

// The spans refer to the static tables and stay valid for the program's lifetime.
std::span<const CommandSpec> CommandTable() {
    return kCommands;
}

std::span<const DecodeSpec> DecodeTable() {
    return kDecodes;
}

const CommandSpec* FindCommand(std::string_view button) {
    for (const CommandSpec& spec : kCommands) {
        // Each row's button is a non-null literal, so comparing through string_view is defined.
        if (button == spec.button) {
            return &spec;
        }
    }
    return nullptr;
}

QString FixedText(const CommandSpec& spec) {
    if (!spec.sends) {
        return {};
    }
    // The request's bytes after the station: function, register, quantity or value.
    const device::Request request{0, spec.function, spec.reg, spec.value};
    const ByteBuffer body = device::RequestBody(request);
    QString text;
    // Bytes 1 to 3 are the function and the register's high and low bytes. For the temperature
    // read, the body 03 00 00 00 01 gives " 03 00 00 00".
    for (std::size_t i = 1; i < 4; ++i) {
        text += QLatin1Char(' ') + HexByte(body[i]);
    }
    switch (spec.encoding) {
        case ValueEncoding::None:  // reads and fixed writes carry their last two bytes
            // For example, FixedWrite LED 1 yields " 06 00 06 00 01".
            text += QLatin1Char(' ') + HexByte(body[4]) + QLatin1Char(' ') + HexByte(body[5]);
            break;
        case ValueEncoding::ListPosition:  // the position fits the low byte
            // The list position's own byte is appended by the caller after this high byte.
            text += QStringLiteral(" 00 ");
            break;
        case ValueEncoding::Whole16:
        case ValueEncoding::Tenths16:
        case ValueEncoding::DeviceAddress:
        case ValueEncoding::Guard:
            // The two value bytes are added later, from the typed text or from the guard value.
            text += QLatin1Char(' ');
            break;
    }
    return text;
}

const DecodeSpec* FindDecode(std::int32_t code) {
    // The codes kLogOnly (0) and kCycleOff (-1) have no row and give nullptr.
    for (const DecodeSpec& spec : kDecodes) {
        if (spec.code == code) {
            return &spec;
        }
    }
    return nullptr;
}

std::optional<double> ReadNumber(QStringView text) {
    // The text reaches the device parser as UTF-8.
    return device::ReadNumber(text.toUtf8().toStdString());
}

double RoundHalfEven(double x) {
    return codec::RoundHalfEven(x);
}

QString HexByte(std::uint32_t value) {
    // Only the low 8 bits are kept, padded to 2 digits: 10 gives "0A" and 0x1F5 gives "F5".
    return QStringLiteral("%1").arg(value & 0xFFu, 2, 16, QLatin1Char('0')).toUpper();
}

QString HexWord(std::uint16_t value) {
    // For example, 0x012C gives "01 2C".
    return HexByte(static_cast<std::uint32_t>(value >> 8)) + QLatin1Char(' ') + HexByte(value);
}

std::optional<QString> EncodeStation(QStringView text) {
    const auto v = device::EncodeTyped(device::TypedEncoding::Station, text.toUtf8().toStdString());
    if (!v) {
        return std::nullopt;
    }
    // The station encoding returns a single byte, so the text is "HH" rather than "HH LL".
    return HexByte(*v);
}

std::optional<QString> EncodeWhole16(QStringView text) {
    return Word(device::EncodeTyped(device::TypedEncoding::Whole16, text.toUtf8().toStdString()));
}

std::optional<QString> EncodeTenths16(QStringView text) {
    return Word(device::EncodeTyped(device::TypedEncoding::Tenths16, text.toUtf8().toStdString()));
}

std::optional<QString> EncodeDeviceAddress(QStringView text) {
    return Word(
        device::EncodeTyped(device::TypedEncoding::Unsigned16, text.toUtf8().toStdString()));
}

std::optional<QString> EncodeTyped(ValueEncoding encoding, QStringView text) {
    // Only the three typed encodings parse text. The other encodings give nullopt.
    switch (encoding) {
        case ValueEncoding::Whole16:
            return EncodeWhole16(text);
        case ValueEncoding::Tenths16:
            return EncodeTenths16(text);
        case ValueEncoding::DeviceAddress:
            return EncodeDeviceAddress(text);
        case ValueEncoding::None:
        case ValueEncoding::ListPosition:
        case ValueEncoding::Guard:
            break;
    }
    return std::nullopt;
}

QString AcceptedRange(ValueEncoding encoding) {
    switch (encoding) {
        case ValueEncoding::Whole16:
            return QString::fromStdString(device::AcceptedRange(device::TypedEncoding::Whole16));
        case ValueEncoding::Tenths16:
            return QString::fromStdString(device::AcceptedRange(device::TypedEncoding::Tenths16));
        // None reports the station address range, matching EncodeStation.
        case ValueEncoding::None:  // the station address
            return QString::fromStdString(device::AcceptedRange(device::TypedEncoding::Station));
        case ValueEncoding::DeviceAddress:
            return QString::fromStdString(device::AcceptedRange(device::TypedEncoding::Unsigned16));
        case ValueEncoding::ListPosition:
        case ValueEncoding::Guard:
            break;
    }
    return {};
}

QString FormatTenths(std::int32_t tenths) {
    return QString::fromStdString(device::FormatTenths(tenths));
}

QColor FillColourOf(std::uint8_t state) {
    // The largest state, 255, gives 65025 = 0xFE01, so blue is always 0. State 2 gives 510 =
    // 0x1FE, which is red 254 and green 1.
    const std::uint32_t colour = static_cast<std::uint32_t>(state) * 255u;
    return QColor(static_cast<int>(colour & 0xFFu), static_cast<int>((colour >> 8) & 0xFFu),
                  static_cast<int>((colour >> 16) & 0xFFu));
}

}  // namespace commands
}  // namespace tvm
