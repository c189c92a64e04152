// The simulated TVM84-H module's factory settings and starting readings, and the registers that
// only the simulator has. One definition for the simulator and for the tests that check it.
#ifndef TVM_SIM_MODULE_DEFAULTS_H
#define TVM_SIM_MODULE_DEFAULTS_H

#include "modbus.h"
#include "registers.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tvm::sim {

// The module's stored settings: the values of its writable registers. Line settings written
// here (baud code, parity, stop bits) are pending until the next restart or power-up.
struct ModuleSettings {
    std::uint16_t address = 1;
    std::uint16_t updateTime = 1;  // s between two measurements
    std::uint16_t baudCode = device::kResetBaudCode;
    std::uint16_t parity = device::kResetParity;
    std::uint16_t stopBits = device::kResetStopBits;
    std::int16_t tempOffset = 0;  // tenths of a degree Celsius
    std::int16_t humOffset = 0;   // tenths of a percent RH
    std::uint16_t led = 1;
    std::uint16_t ledMode = 1;
    std::uint16_t autoSend = 0;
    std::uint16_t autoSendInterval = 10;  // s
    std::uint16_t autoSendProtocol = 0;
    std::uint16_t randomId = 0x3A7C;

    bool operator==(const ModuleSettings&) const = default;
};

inline constexpr ModuleSettings kFactorySettings{};

// SplitMix64's finaliser: 64 well-mixed bits of x.
constexpr std::uint64_t Mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// A permutation of the 16-bit numbers chosen by seed: four Feistel rounds on two bytes.
constexpr std::uint16_t Permute16(std::uint32_t seed, std::uint16_t x) {
    std::uint8_t left = static_cast<std::uint8_t>(x >> 8);
    std::uint8_t right = static_cast<std::uint8_t>(x);
    for (std::uint64_t round = 0; round < 4; ++round) {
        const auto f = static_cast<std::uint8_t>(Mix64(std::uint64_t{seed} << 16 | round << 8 | right));
        const std::uint8_t next = static_cast<std::uint8_t>(left ^ f);
        left = right;
        right = next;
    }
    return static_cast<std::uint16_t>(left << 8 | right);
}

// The random identifier the simulator gives a module at start (unless --random-id or a state
// file says otherwise): the station the module starts at, permuted by the instance's seed
// (--seed, random when not given). The modules of one instance never share one (a
// permutation), two instances or runs differ but for chance, and a run with --seed gives the
// same ones again. Never 0x0000 or 0xFFFF, which an unwritten register reads: those are
// walked on to the next input with the same low byte, which no other station reaches.
constexpr std::uint16_t RandomIdFor(std::uint32_t seed, std::uint16_t station) {
    std::uint16_t x = static_cast<std::uint8_t>(station);
    std::uint16_t id = Permute16(seed, x);
    while (id == 0x0000 || id == 0xFFFF) {
        x = static_cast<std::uint16_t>(x + 0x100);
        id = Permute16(seed, x);
    }
    return id;
}

// Raw sensor readings at power-up, before offsets: 23.5 degC and 56.2 %RH in tenths.
inline constexpr std::int16_t kStartTemperature = 235;
inline constexpr std::int16_t kStartHumidity = 562;

// What the simulated sensor can read, in tenths: -40.0 to 125.0 degC, 0.0 to 100.0 %RH.
inline constexpr int kMinTemperature = -400;
inline constexpr int kMaxTemperature = 1250;
inline constexpr int kMinHumidity = 0;
inline constexpr int kMaxHumidity = 1000;

// The drift is a bounded random walk of one tenth per measurement at most, kept within these
// distances (tenths) of the starting readings.
inline constexpr int kTemperatureDriftSpan = 30;
inline constexpr int kHumidityDriftSpan = 50;

// Registers that only the simulator has, out of the range the console uses.
// kRegSimSensorFault: 1 = the sensor is faulty (temperature and humidity read kSensorError),
// 0 = healthy. Readable and writable; not part of the stored settings.
inline constexpr std::uint16_t kRegSimSensorFault = 0x7F00;
inline constexpr std::array<device::Choice, 2> kSensorFaultChoices{{{0, "healthy"}, {1, "faulty"}}};
inline constexpr device::RegisterSpec kSimSensorFaultSpec{kRegSimSensorFault,
                                                          "sensor-fault",
                                                          "simulated sensor fault (simulator only)",
                                                          "",
                                                          device::Scale::Choice,
                                                          false,
                                                          device::Access::ReadWrite,
                                                          0,
                                                          0,
                                                          false,
                                                          false,
                                                          kSensorFaultChoices};

// The register's description: the module's table, or the simulator's own register.
// nullptr when neither has it.
inline const device::RegisterSpec* FindSimRegister(std::uint16_t reg) {
    return reg == kRegSimSensorFault ? &kSimSensorFaultSpec : device::FindRegister(reg);
}

// Where a stored setting lives: the register that reads and writes it, its ModuleSettings
// field and its key in the state file. Values cross as raw register values (an offset of
// -0.5 is 0xFFFB).
struct StoredSetting {
    std::uint16_t reg;
    std::string_view key;
    std::variant<std::uint16_t ModuleSettings::*, std::int16_t ModuleSettings::*> field;

    std::uint16_t Get(const ModuleSettings& s) const {
        return std::visit([&s](auto m) { return static_cast<std::uint16_t>(s.*m); }, field);
    }
    void Set(ModuleSettings& s, std::uint16_t raw) const {
        std::visit(
            [&s, raw](auto m) { s.*m = static_cast<std::remove_reference_t<decltype(s.*m)>>(raw); },
            field);
    }
};

// Every field of ModuleSettings, in register order.
inline constexpr std::array<StoredSetting, 13> kStoredSettings{{
    {device::kRegAddress, "address", &ModuleSettings::address},
    {device::kRegUpdateTime, "updateTime", &ModuleSettings::updateTime},
    {device::kRegBaudCode, "baudCode", &ModuleSettings::baudCode},
    {device::kRegTempOffset, "tempOffset", &ModuleSettings::tempOffset},
    {device::kRegHumOffset, "humOffset", &ModuleSettings::humOffset},
    {device::kRegLed, "led", &ModuleSettings::led},
    {device::kRegLedMode, "ledMode", &ModuleSettings::ledMode},
    {device::kRegStopBits, "stopBits", &ModuleSettings::stopBits},
    {device::kRegParity, "parity", &ModuleSettings::parity},
    {device::kRegAutoSend, "autoSend", &ModuleSettings::autoSend},
    {device::kRegAutoSendInterval, "autoSendInterval", &ModuleSettings::autoSendInterval},
    {device::kRegAutoSendProtocol, "autoSendProtocol", &ModuleSettings::autoSendProtocol},
    {device::kRegRandomId, "randomId", &ModuleSettings::randomId},
}};
static_assert(sizeof(ModuleSettings) == kStoredSettings.size() * sizeof(std::uint16_t),
              "a field of ModuleSettings has no register in kStoredSettings");

// nullptr when reg holds no stored setting.
inline const StoredSetting* FindStoredSetting(std::uint16_t reg) {
    for (const StoredSetting& stored : kStoredSettings) {
        if (stored.reg == reg) {
            return &stored;
        }
    }
    return nullptr;
}

// The module's facts (registers, ranges, exception codes, read limit) live in the device
// library.
using device::kExDeviceFailure;
using device::kExIllegalAddress;
using device::kExIllegalFunction;
using device::kExIllegalValue;
using device::kMaxReadQuantity;

}  // namespace tvm::sim

#endif  // TVM_SIM_MODULE_DEFAULTS_H
