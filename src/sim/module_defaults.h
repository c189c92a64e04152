// The simulated TVM84-H module's factory settings and starting readings, and the registers that
// only the simulator has. One definition for the simulator and for the tests that check it.
#ifndef TVM_SIM_MODULE_DEFAULTS_H
#define TVM_SIM_MODULE_DEFAULTS_H

#include "device_protocol.h"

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

// Modbus exception codes the module answers with.
inline constexpr std::uint8_t kExIllegalFunction = 0x01;
inline constexpr std::uint8_t kExIllegalAddress = 0x02;
inline constexpr std::uint8_t kExIllegalValue = 0x03;
inline constexpr std::uint8_t kExDeviceFailure = 0x04;  // reset outside its window

// Most registers one read may ask for (Modbus limit for function 03).
inline constexpr std::uint16_t kMaxReadQuantity = 125;

// Writable value ranges.
inline constexpr std::uint16_t kMinAddress = 1;
inline constexpr std::uint16_t kMaxAddress = 247;
inline constexpr std::int16_t kMinOffset = -128;  // -12.8
inline constexpr std::int16_t kMaxOffset = 127;   // 12.7

}  // namespace tvm::sim

#endif  // TVM_SIM_MODULE_DEFAULTS_H
