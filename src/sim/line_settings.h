// Line settings of one side of a serial line, and the Modbus RTU quiet gap that follows
// from them.
#ifndef TVM_SIM_LINE_SETTINGS_H
#define TVM_SIM_LINE_SETTINGS_H

#include "tty_line.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tvm::sim {

// The one line-settings type (rate in bit/s, parity, stop bits, data bits).
using Parity = device::Parity;
using LineSettings = device::LineSettings;

// The settings that the module's register codes stand for (baud code = list position,
// parity 0 none / 1 odd / 2 even, stop bits 0 one / 1 two). nullopt for a code outside the
// module's lists or a rate it does not support (codes 0 and 1, and 8 = 43000).
std::optional<LineSettings> FromModuleCodes(std::uint16_t baudCode, std::uint16_t parity,
                                            std::uint16_t stopBits);

// The quiet time that ends a frame: t3.5 of the line (device::LineTiming) rounded up to whole
// ms: 4 ms at 9600 8N1, 2 ms from 19200 up and for an unknown rate.
int QuietGapMs(const LineSettings& line);

// "9600 8N1", "19200 8E2", "? 8N1" for an unknown rate.
QString LineText(const LineSettings& line);

// Parses "none", "odd", "even" (any case, or the first letter).
std::optional<Parity> ParseParity(const QString& text);

}  // namespace tvm::sim

#endif  // TVM_SIM_LINE_SETTINGS_H
