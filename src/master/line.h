// The PC side of a Modbus RTU line: the set-up of a port at given line settings through the
// serial library. The settings and their character times are device::LineSettings and
// device::LineTiming (serial_settings.h), as everywhere else.
#ifndef TVM_MASTER_LINE_H
#define TVM_MASTER_LINE_H

#include "pcomm.h"
#include "serial_settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::master {

using device::Describe;
using device::LineSettings;
using device::LineTiming;
using device::Parity;
using device::ParityName;
using device::ParseParity;

// The rates in bit/s a port is asked to run at: the system is handed any of them and refuses
// what the device cannot do.
inline constexpr std::int32_t kMinRate = 50;
inline constexpr std::int32_t kMaxRate = 4'000'000;

// The serial library's mode value: parity | 8 data bits | stop bits.
int ModeCode(const LineSettings& line);
// True when a port can be asked to run at this rate (kMinRate to kMaxRate bit/s); whether the
// device runs it shows when the line is set (ApplyLine).
bool RateSupported(std::int32_t baud);
// The rates to offer by name, ascending: those of the serial library's baud-code table and
// every rate the module runs at (56000 included, 43000 not).
std::vector<std::int32_t> ListedRates();

// Sets an open port to the line settings with 8 data bits, no flow control, DTR and RTS on;
// a rate of the baud-code table by its code, any other in bit/s (sio_ioctl_bps). kSioOk, or
// the first failing call's result: kSioBadParam for a rate RateSupported refuses or stop bits
// other than 1 and 2; kSioFailed with LastOpenFailure kRateRefused for a rate the device
// refuses.
int ApplyLine(PComm& pcomm, int port, const LineSettings& line);
// Opens port and applies the settings; on failure the port is closed again and the result
// is sio_open's or ApplyLine's.
int OpenLine(PComm& pcomm, int port, const LineSettings& line);

}  // namespace tvm::master

#endif  // TVM_MASTER_LINE_H
