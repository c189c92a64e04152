#include "commands.h"

#include "registers.h"
#include "values.h"

#include <array>

namespace tvm {
namespace {

using namespace tvm::device;
using V = ValueEncoding;
using P = Prepare;

constexpr CommandSpec Read(const char* button, std::uint16_t reg, const char* fixedText,
                           std::int32_t code, Prepare prepares, const char* field) {
    return {button, reg, fixedText, true, code, prepares, field, V::None, 0};
}

constexpr CommandSpec Write(const char* button, std::uint16_t reg, const char* fixedText,
                            ValueEncoding encoding, const char* field) {
    return {button, reg, fixedText, true, commands::kLogOnly, P::Nothing, field, encoding, 0};
}

constexpr CommandSpec FixedWrite(const char* button, std::uint16_t reg, const char* fixedText,
                                 std::int32_t code = commands::kLogOnly,
                                 ValueEncoding encoding = V::None, std::uint16_t guard = 0) {
    return {button, reg, fixedText, true, code, P::Nothing, nullptr, encoding, guard};
}

constexpr CommandSpec ResetBox(const char* button, std::uint16_t reg, const char* field) {
    return {button, reg, nullptr, false, 0, P::ZeroText, field, V::None, 0};
}

// clang-format off
constexpr std::array kCommands{
    Read("Command8",   kRegTemperature,      " 03 00 00 00 01", 2,  P::BlankText,  "CH1"),
    Read("Command20",  kRegAddress,          " 03 00 01 00 01", 9,  P::BlankText,  "fhGPRSaddr"),
    Write("Command21", kRegAddress,          " 06 00 01 ",      V::DeviceAddress,  "fhGPRSaddr"),
    Read("Command12",  kRegUpdateTime,       " 03 00 02 00 01", 32, P::BlankText,  "zhsj"),
    Write("Command16", kRegUpdateTime,       " 06 00 02 ",      V::Whole16,        "zhsj"),
    Read("Command7",   kRegBaudCode,         " 03 00 03 00 01", 10, P::ClearList,  "bt"),
    Write("Command6",  kRegBaudCode,         " 06 00 03 00 ",   V::ListPosition,   "bt"),
    Read("Command2",   kRegTempOffset,       " 03 00 04 00 01", 31, P::BlankText,  "just1"),
    Write("Command3",  kRegTempOffset,       " 06 00 04 ",      V::Tenths16,       "just1"),
    ResetBox("Command24", kRegTempOffset,                                          "just1"),
    Read("Command19",  kRegHumOffset,        " 03 00 05 00 01", 30, P::BlankText,  "RH_OFFSET"),
    Write("Command18", kRegHumOffset,        " 06 00 05 ",      V::Tenths16,       "RH_OFFSET"),
    ResetBox("Command17", kRegHumOffset,                                           "RH_OFFSET"),
    Read("Command15",  kRegLed,              " 03 00 06 00 01", 33, P::ButtonFace, "LEDEN"),
    FixedWrite("Command13", kRegLed,         " 06 00 06 00 01"),
    FixedWrite("Command14", kRegLed,         " 06 00 06 00 00"),
    Read("Command11",  kRegLedMode,          " 03 00 07 00 01", 34, P::ClearList,  "LEDMS"),
    Write("Command10", kRegLedMode,          " 06 00 07 00 ",   V::ListPosition,   "LEDMS"),
    Read("Command65",  kRegStopBits,         " 03 00 08 00 01", 50, P::ClearList,  "usart_stop"),
    Write("Command64", kRegStopBits,         " 06 00 08 00 ",   V::ListPosition,   "usart_stop"),
    Read("Command55",  kRegParity,           " 03 00 09 00 01", 51, P::ClearList,  "usart_PS"),
    Write("Command60", kRegParity,           " 06 00 09 00 ",   V::ListPosition,   "usart_PS"),
    Read("Command9",   kRegHumidity,         " 03 00 0B 00 01", 3,  P::BlankText,  "RH"),
    Read("Command30",  kRegAutoSend,         " 03 00 0E 00 01", 35, P::ButtonFace, "autosenden"),
    FixedWrite("Command32", kRegAutoSend,    " 06 00 0E 00 01"),
    FixedWrite("Command31", kRegAutoSend,    " 06 00 0E 00 00"),
    Read("Command26",  kRegAutoSendInterval, " 03 00 0F 00 01", 37, P::BlankText,  "SNEDTIME"),
    Write("Command27", kRegAutoSendInterval, " 06 00 0F ",      V::Whole16,        "SNEDTIME"),
    Read("Command28",  kRegAutoSendProtocol, " 03 00 10 00 01", 36, P::ClearList,  "protocol"),
    Write("Command25", kRegAutoSendProtocol, " 06 00 10 00 ",   V::ListPosition,   "protocol"),
    Read("Command29",  kRegRandomId,         " 03 00 21 00 01", 8,  P::BlankText,  "random_ID"),
    FixedWrite("Command38", kRegRestart,     " 06 00 25 ", commands::kLogOnly, V::Guard, kRestartGuard),
    FixedWrite("Command61", kRegResetLine,   " 06 01 09 ", 7,                  V::Guard, kResetGuard),
};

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
    if (!raw) {
        return std::nullopt;
    }
    return commands::HexWord(*raw);
}

}  // namespace

namespace commands {

std::span<const CommandSpec> CommandTable() {
    return kCommands;
}

std::span<const DecodeSpec> DecodeTable() {
    return kDecodes;
}

const CommandSpec* FindCommand(std::string_view button) {
    for (const CommandSpec& spec : kCommands) {
        if (button == spec.button) {
            return &spec;
        }
    }
    return nullptr;
}

const DecodeSpec* FindDecode(std::int32_t code) {
    for (const DecodeSpec& spec : kDecodes) {
        if (spec.code == code) {
            return &spec;
        }
    }
    return nullptr;
}

std::optional<double> ReadNumber(QStringView text) {
    return device::ReadNumber(text.toUtf8().toStdString());
}

double RoundHalfEven(double x) {
    return device::RoundHalfEven(x);
}

QString HexByte(std::uint32_t value) {
    return QStringLiteral("%1").arg(value & 0xFFu, 2, 16, QLatin1Char('0')).toUpper();
}

QString HexWord(std::uint16_t value) {
    return HexByte(static_cast<std::uint32_t>(value >> 8)) + QLatin1Char(' ') + HexByte(value);
}

std::optional<QString> EncodeStation(QStringView text) {
    const auto v = device::EncodeTyped(device::TypedEncoding::Station, text.toUtf8().toStdString());
    if (!v) {
        return std::nullopt;
    }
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
    const std::uint32_t colour = static_cast<std::uint32_t>(state) * 255u;
    return QColor(static_cast<int>(colour & 0xFFu), static_cast<int>((colour >> 8) & 0xFFu),
                  static_cast<int>((colour >> 16) & 0xFFu));
}

}  // namespace commands
}  // namespace tvm
