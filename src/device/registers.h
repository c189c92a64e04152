// The TVM84-H module's register map: one table that the console, the simulator and the
// command-line tool all read, plus the module's fixed values (guards, reset window, sensor
// error, exception codes). Standard C++ only.
//
// All registers are 16-bit holding registers. The module answers function 03 (read 1..125
// consecutive registers) and 06 (write one register); a read reply carries the values high
// byte first, a write reply echoes the request.
//
// Values as the table states them are raw register values ("raw"); a Tenths register shows
// raw / 10 (235 -> 23.5 degC), a Choice register names its raw codes ("9600", "even").
#ifndef TVM_DEVICE_REGISTERS_H
#define TVM_DEVICE_REGISTERS_H

#include "serial_settings.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tvm::device {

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

// Module baud-rate codes (register 0x0003): the rate at each code; 0 where the code is not a
// rate. Code 8 (43000) is listed by the module's documentation but not supported.
inline constexpr std::int32_t kModuleBaudRates[12] = {0,     0,     1200,  2400,  4800,  9600,
                                                      19200, 38400, 43000, 56000, 57600, 115200};
inline constexpr std::uint16_t kUnsupportedBaudCode = 8;
// The rate at a baud code the module can run at, or 0.
constexpr std::int32_t ModuleBaudRate(std::uint16_t code) {
    if (code >= std::size(kModuleBaudRates) || code == kUnsupportedBaudCode) {
        return 0;
    }
    return kModuleBaudRates[code];
}

// The line parameters the reset brings back.
inline constexpr std::uint16_t kResetBaudCode = 5;  // 9600
inline constexpr std::uint16_t kResetParity = 0;
inline constexpr std::uint16_t kResetStopBits = 0;
inline constexpr std::uint16_t kResetAddress = 1;
// The reset is accepted only this long after power-up or restart.
inline constexpr int kResetWindowMs = 2000;

// Station addresses a module can take (0 is the broadcast every module obeys).
inline constexpr std::uint16_t kMinAddress = 1;
inline constexpr std::uint16_t kMaxAddress = 247;
// Offsets the module accepts, in tenths (-12.8 to 12.7).
inline constexpr std::int16_t kMinOffset = -128;
inline constexpr std::int16_t kMaxOffset = 127;
// Most registers one read may ask for (Modbus limit for function 03).
inline constexpr std::uint16_t kMaxReadQuantity = 125;

enum class Scale : std::uint8_t {
    Whole,   // the raw value is the value
    Tenths,  // raw / 10, one decimal
    Choice,  // the raw value is a code from the register's choice list
};

enum class Access : std::uint8_t {
    Read,       // measured or fixed: writing is refused with exception 02
    ReadWrite,  // a stored setting
    Command,    // write-only: one guard value triggers an action
};

struct Choice {
    std::uint16_t code;
    std::string_view name;  // as the tool prints and accepts it
};

struct RegisterSpec {
    std::uint16_t address;
    std::string_view name;   // command-line name ("temperature", "temp-offset", ...)
    std::string_view title;  // what it is, for help texts
    std::string_view unit;   // "degC", "%RH", "s", or empty
    Scale scale;
    bool isSigned;  // raw value is two's complement
    Access access;
    std::int32_t min;  // accepted raw range of a write (Command: the guard value)
    std::int32_t max;
    bool afterRestart;                // a written value takes effect at the next restart
    bool measured;                    // kSensorError marks a faulty sensor
    std::span<const Choice> choices;  // Scale::Choice only
};

// Every register of the module, in address order.
std::span<const RegisterSpec> Registers();
// nullptr when the module has no such register.
const RegisterSpec* FindRegister(std::uint16_t address);
const RegisterSpec* FindRegister(std::string_view name);

// True when raw (as read from the bus) is within the register's write range; for a choice
// register, when it is one of its codes.
bool Accepts(const RegisterSpec& spec, std::uint16_t raw);

// The module's line as its stored codes (kRegBaudCode, kRegParity, kRegStopBits) describe
// it; the data bits are always 8.
// nullopt when a code is not one its register accepts (baud codes 0, 1, 8 and from 12 on,
// parity codes from 3 on, stop-bit codes from 2 on).
std::optional<LineSettings> LineFromCodes(std::uint16_t baudCode, std::uint16_t parityCode,
                                          std::uint16_t stopBitsCode);
// The code of one line parameter; nullopt when the module cannot run at it (a rate not in
// its list, 43000 included; mark or space; stop bits other than 1, 2).
std::optional<std::uint16_t> BaudCodeOf(std::int32_t rate);
std::optional<std::uint16_t> ParityCodeOf(Parity parity);
std::optional<std::uint16_t> StopBitsCodeOf(int stopBits);

}  // namespace tvm::device

#endif  // TVM_DEVICE_REGISTERS_H
