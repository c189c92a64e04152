#include "commands.h"

#include "device_protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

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

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

bool IsAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// A rounded number within [lo, hi], as a 64-bit integer.
std::optional<std::int64_t> RoundedWithin(std::optional<double> x, double lo, double hi) {
    if (!x) {
        return std::nullopt;
    }
    const double r = commands::RoundHalfEven(*x);
    if (!(r >= lo && r <= hi)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(r);
}

constexpr double kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr double kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr double kInt16Min = std::numeric_limits<std::int16_t>::min();
constexpr double kInt16Max = std::numeric_limits<std::int16_t>::max();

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
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    bool negative = false;
    if (begin < end && (text[begin] == u'+' || text[begin] == u'-')) {
        negative = text[begin] == u'-';
        ++begin;
    }
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(end - begin) + 1);
    if (negative) {
        ascii.push_back('-');
    }
    bool point = false;
    bool digits = false;
    bool nonZeroWhole = false;  // a digit other than 0 before the point
    for (qsizetype i = begin; i < end; ++i) {
        const QChar c = text[i];
        if (IsAsciiDigit(c)) {
            digits = true;
            nonZeroWhole = nonZeroWhole || (!point && c != u'0');
        } else if (c == u'.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
        ascii.push_back(static_cast<char>(c.unicode()));
    }
    if (!digits) {
        return std::nullopt;
    }
    double value = 0;
    const char* first = ascii.data();
    const char* last = first + ascii.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range on either side: a whole part means overflow.
        const double magnitude = nonZeroWhole ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    if (ec != std::errc{} || ptr != last) {
        return std::nullopt;
    }
    return value;
}

double RoundHalfEven(double x) {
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

QString HexByte(std::uint32_t value) {
    return QStringLiteral("%1").arg(value & 0xFFu, 2, 16, QLatin1Char('0')).toUpper();
}

QString HexWord(std::uint16_t value) {
    return HexByte(static_cast<std::uint32_t>(value >> 8)) + QLatin1Char(' ') + HexByte(value);
}

std::optional<QString> EncodeStation(QStringView text) {
    const auto v = RoundedWithin(ReadNumber(text), kInt32Min, kInt32Max);
    if (!v) {
        return std::nullopt;
    }
    return HexByte(static_cast<std::uint32_t>(*v));
}

std::optional<QString> EncodeWhole16(QStringView text) {
    const auto v = RoundedWithin(ReadNumber(text), kInt16Min, kInt16Max);
    if (!v) {
        return std::nullopt;
    }
    return HexWord(static_cast<std::uint16_t>(*v));
}

std::optional<QString> EncodeTenths16(QStringView text) {
    auto x = ReadNumber(text);
    if (x) {
        *x *= 10.0;
    }
    const auto v = RoundedWithin(x, kInt16Min, kInt16Max);
    if (!v) {
        return std::nullopt;
    }
    return HexWord(static_cast<std::uint16_t>(*v));
}

std::optional<QString> EncodeDeviceAddress(QStringView text) {
    const auto v = RoundedWithin(ReadNumber(text), kInt32Min, kInt32Max);
    if (!v) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int32_t>(*v);
    const std::int32_t quotient = value / 256;   // truncated toward zero
    const std::int32_t remainder = value % 256;  // carries the sign of value
    return HexByte(static_cast<std::uint32_t>(quotient)) + QLatin1Char(' ') +
           HexByte(static_cast<std::uint32_t>(remainder));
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
            return QStringLiteral("-32768 to 32767");
        case ValueEncoding::Tenths16:
            return QStringLiteral("-3276.8 to 3276.7");
        case ValueEncoding::None:  // the station address
        case ValueEncoding::DeviceAddress:
            return QStringLiteral("-2147483648 to 2147483647");
        case ValueEncoding::ListPosition:
        case ValueEncoding::Guard:
            break;
    }
    return {};
}

QString FormatTenths(std::int32_t tenths) {
    const std::int64_t magnitude = tenths < 0 ? -static_cast<std::int64_t>(tenths) : tenths;
    QString text = tenths < 0 ? QStringLiteral("-") : QString();
    text += QString::number(magnitude / 10);
    if (magnitude % 10 != 0) {
        text += QLatin1Char('.') + QString::number(magnitude % 10);
    }
    return text;
}

QColor FillColourOf(std::uint8_t state) {
    const std::uint32_t colour = static_cast<std::uint32_t>(state) * 255u;
    return QColor(static_cast<int>(colour & 0xFFu), static_cast<int>((colour >> 8) & 0xFFu),
                  static_cast<int>((colour >> 16) & 0xFFu));
}

}  // namespace commands
}  // namespace tvm
