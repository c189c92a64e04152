// The simulated TVM84-H module's factory settings and starting readings, and the registers that
// only the simulator has. One definition for the simulator and for the tests that check it.
#ifndef TVM_SIM_MODULE_DEFAULTS_H
#define TVM_SIM_MODULE_DEFAULTS_H

#include "modbus.h"
#include "registers.h"

#include <cstdint>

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

// Raw sensor readings at power-up, before offsets: 23.5 degC and 56.2 %RH in tenths.
inline constexpr std::int16_t kStartTemperature = 235;
inline constexpr std::int16_t kStartHumidity = 562;

// The drift is a bounded random walk of one tenth per measurement at most, kept within these
// distances (tenths) of the starting readings.
inline constexpr int kTemperatureDriftSpan = 30;
inline constexpr int kHumidityDriftSpan = 50;

// Registers that only the simulator has, out of the range the console uses.
// kRegSimSensorFault: 1 = the sensor is faulty (temperature and humidity read kSensorError),
// 0 = healthy. Readable and writable; not part of the stored settings.
inline constexpr std::uint16_t kRegSimSensorFault = 0x7F00;

// The module's facts (exception codes, ranges, read limit) live in the device library.
using device::kExDeviceFailure;
using device::kExIllegalAddress;
using device::kExIllegalFunction;
using device::kExIllegalValue;
using device::kMaxAddress;
using device::kMaxOffset;
using device::kMaxReadQuantity;
using device::kMinAddress;
using device::kMinOffset;

}  // namespace tvm::sim

#endif  // TVM_SIM_MODULE_DEFAULTS_H
