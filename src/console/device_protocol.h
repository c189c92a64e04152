// The TVM84-H module's register map and the console's fixed guard values. Shared by the
// console's command table and the device simulator, so both speak from one definition.
// All registers are 16-bit holding registers; the module answers function 03 (read) and
// 06 (write single register).
#ifndef TVM_CONSOLE_DEVICE_PROTOCOL_H
#define TVM_CONSOLE_DEVICE_PROTOCOL_H

#include <cstdint>

namespace tvm::device {

inline constexpr std::uint8_t kFuncRead = 0x03;
inline constexpr std::uint8_t kFuncWrite = 0x06;

// Register addresses.
enum Register : std::uint16_t {
    kRegTemperature = 0x0000,       // tenths of a degree Celsius, signed; -2048 = sensor error
    kRegAddress = 0x0001,           // station address, unsigned
    kRegUpdateTime = 0x0002,        // seconds
    kRegBaudCode = 0x0003,          // position in the baud list (2 = 1200 ... 11 = 115200)
    kRegTempOffset = 0x0004,        // tenths of a degree, signed
    kRegHumOffset = 0x0005,         // tenths of a percent RH, signed
    kRegLed = 0x0006,               // 0 off, 1 on
    kRegLedMode = 0x0007,           // 0 off, 1 flash on any data, 2 flash on correct data only
    kRegStopBits = 0x0008,          // 0 one, 1 two
    kRegParity = 0x0009,            // 0 none, 1 odd, 2 even
    kRegHumidity = 0x000B,          // tenths of a percent RH, signed; -2048 = sensor error
    kRegAutoSend = 0x000E,          // 0 off, 1 on
    kRegAutoSendInterval = 0x000F,  // seconds; 0 switches automatic sending off
    kRegAutoSendProtocol = 0x0010,  // 0 protocol 1, 1 protocol 2
    kRegRandomId = 0x0021,          // random identifier, unsigned; values can repeat
    kRegRestart = 0x0025,           // write kRestartGuard to restart the module
    kRegResetLine = 0x0109,         // write kResetGuard within 2 s of power-up: 9600 8N1, address 1
};

// The value the module expects with the restart command (written high byte first).
inline constexpr std::uint16_t kRestartGuard = 0x55AA;
// The value the module expects with the line-parameter reset, and echoes back on success.
inline constexpr std::uint16_t kResetGuard = 0xAA55;

// Sensor-error marker of the live temperature and humidity registers.
inline constexpr std::int16_t kSensorError = -2048;

// Module baud-rate codes (register 0x0003): the rate at each list position; 0 where the
// position is not a supported rate.
inline constexpr std::int32_t kModuleBaudRates[12] = {0,     0,     1200,  2400,  4800,  9600,
                                                      19200, 38400, 43000, 56000, 57600, 115200};

// The line parameters the reset brings back.
inline constexpr std::uint16_t kResetBaudCode = 5;  // 9600
inline constexpr std::uint16_t kResetParity = 0;
inline constexpr std::uint16_t kResetStopBits = 0;
inline constexpr std::uint16_t kResetAddress = 1;
// The reset is accepted only this long after power-up or restart.
inline constexpr int kResetWindowMs = 2000;

}  // namespace tvm::device

#endif  // TVM_CONSOLE_DEVICE_PROTOCOL_H
