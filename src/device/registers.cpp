#include "registers.h"

#include <algorithm>
#include <array>

namespace tvm::device {
namespace {

constexpr std::array<Choice, 9> kBaudChoices{{{2, "1200"},
                                              {3, "2400"},
                                              {4, "4800"},
                                              {5, "9600"},
                                              {6, "19200"},
                                              {7, "38400"},
                                              {9, "56000"},
                                              {10, "57600"},
                                              {11, "115200"}}};
constexpr std::array<Choice, 3> kParityChoices{{{0, "none"}, {1, "odd"}, {2, "even"}}};
// The line notation's letter of each parity code.
constexpr std::array<Parity, 3> kParities{Parity::None, Parity::Odd, Parity::Even};
static_assert(kParityChoices[0].code == 0 && kParityChoices[1].code == 1 &&
              kParityChoices[2].code == 2);
constexpr std::array<Choice, 2> kStopBitChoices{{{0, "1"}, {1, "2"}}};
static_assert(kStopBitChoices[0].code == 0 && kStopBitChoices[1].code == 1);
constexpr std::array<Choice, 2> kOnOffChoices{{{0, "off"}, {1, "on"}}};
// Mode 1 flashes on any received data, mode 2 only on correctly addressed data.
constexpr std::array<Choice, 3> kLedModeChoices{{{0, "off"}, {1, "mode1"}, {2, "mode2"}}};
constexpr std::array<Choice, 2> kProtocolChoices{{{0, "protocol1"}, {1, "protocol2"}}};

constexpr std::int32_t kU16Max = 0xFFFF;

constexpr RegisterSpec Measured(std::uint16_t address, std::string_view name,
                                std::string_view title, std::string_view unit) {
    return {address, name, title, unit, Scale::Tenths, true, Access::Read, 0, 0, false, true, {}};
}

constexpr RegisterSpec Setting(std::uint16_t address, std::string_view name, std::string_view title,
                               std::string_view unit, Scale scale, bool isSigned, std::int32_t min,
                               std::int32_t max, bool afterRestart = false) {
    return {address,           name, title, unit,         scale, isSigned,
            Access::ReadWrite, min,  max,   afterRestart, false, {}};
}

constexpr RegisterSpec Listed(std::uint16_t address, std::string_view name, std::string_view title,
                              std::span<const Choice> choices, bool afterRestart = false) {
    return {address,           name, title, "",           Scale::Choice, false,
            Access::ReadWrite, 0,    0,     afterRestart, false,         choices};
}

constexpr RegisterSpec Action(std::uint16_t address, std::string_view name, std::string_view title,
                              std::uint16_t guard) {
    return {address,         name,  title, "",    Scale::Whole, false,
            Access::Command, guard, guard, false, false,        {}};
}

// clang-format off
constexpr std::array kRegisters{
    Measured(kRegTemperature, "temperature", "live temperature", "degC"),
    Setting(kRegAddress,    "address",     "station address", "", Scale::Whole, false, kMinAddress, kMaxAddress),
    Setting(kRegUpdateTime, "update-time", "seconds between two measurements", "s", Scale::Whole, false, 1, kU16Max),
    Listed(kRegBaudCode,    "baud",        "module baud rate", kBaudChoices, true),
    Setting(kRegTempOffset, "temp-offset", "temperature offset", "degC", Scale::Tenths, true, kMinOffset, kMaxOffset),
    Setting(kRegHumOffset,  "hum-offset",  "humidity offset", "%RH", Scale::Tenths, true, kMinOffset, kMaxOffset),
    Listed(kRegLed,         "led",         "LED light", kOnOffChoices),
    Listed(kRegLedMode,     "led-mode",    "communication LED flash mode", kLedModeChoices),
    Listed(kRegStopBits,    "stop-bits",   "module stop bits", kStopBitChoices, true),
    Listed(kRegParity,      "parity",      "module parity", kParityChoices, true),
    Measured(kRegHumidity,  "humidity",    "live relative humidity", "%RH"),
    Listed(kRegAutoSend,    "auto-send",   "automatic sending", kOnOffChoices),
    Setting(kRegAutoSendInterval, "auto-send-interval", "automatic sending interval (0: off)", "s", Scale::Whole, false, 0, kU16Max),
    Listed(kRegAutoSendProtocol, "auto-send-protocol", "automatic sending protocol", kProtocolChoices),
    RegisterSpec{kRegRandomId, "random-id", "random identifier (values can repeat)", "", Scale::Whole, false, Access::Read, 0, 0, false, false, {}},
    Action(kRegRestart,     "restart",     "restart the module", kRestartGuard),
    Action(kRegResetLine,   "reset-line",  "reset the line to 9600 8N1, address 1 (within 2 s of power-up)", kResetGuard),
};
// clang-format on

static_assert(std::is_sorted(kRegisters.begin(), kRegisters.end(),
                             [](const RegisterSpec& a, const RegisterSpec& b) {
                                 return a.address < b.address;
                             }));

}  // namespace

std::span<const RegisterSpec> Registers() {
    return kRegisters;
}

const RegisterSpec* FindRegister(std::uint16_t address) {
    for (const RegisterSpec& spec : kRegisters) {
        if (spec.address == address) {
            return &spec;
        }
    }
    return nullptr;
}

const RegisterSpec* FindRegister(std::string_view name) {
    for (const RegisterSpec& spec : kRegisters) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

bool Accepts(const RegisterSpec& spec, std::uint16_t raw) {
    if (spec.scale == Scale::Choice) {
        return std::any_of(spec.choices.begin(), spec.choices.end(),
                           [raw](const Choice& c) { return c.code == raw; });
    }
    const std::int32_t value =
        spec.isSigned ? static_cast<std::int16_t>(raw) : static_cast<std::int32_t>(raw);
    return value >= spec.min && value <= spec.max;
}

std::optional<LineSettings> LineFromCodes(std::uint16_t baudCode, std::uint16_t parityCode,
                                          std::uint16_t stopBitsCode) {
    if (!Accepts(*FindRegister(kRegBaudCode), baudCode) ||
        !Accepts(*FindRegister(kRegParity), parityCode) ||
        !Accepts(*FindRegister(kRegStopBits), stopBitsCode)) {
        return std::nullopt;
    }
    return LineSettings{ModuleBaudRate(baudCode), kParities[parityCode], stopBitsCode + 1, 8};
}

std::optional<std::uint16_t> BaudCodeOf(std::int32_t rate) {
    for (const Choice& choice : kBaudChoices) {
        if (rate > 0 && ModuleBaudRate(choice.code) == rate) {
            return choice.code;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> ParityCodeOf(Parity parity) {
    for (std::size_t code = 0; code < kParities.size(); ++code) {
        if (kParities[code] == parity) {
            return static_cast<std::uint16_t>(code);
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> StopBitsCodeOf(int stopBits) {
    if (stopBits < 1 || stopBits > static_cast<int>(kStopBitChoices.size())) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(stopBits - 1);
}

}  // namespace tvm::device
