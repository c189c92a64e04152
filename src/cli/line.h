// The PC side of a Modbus RTU line: the set-up of a port at given line settings through the
// serial library. The settings and their character times are device::LineSettings and
// device::LineTiming (serial_settings.h), as everywhere else.
#ifndef TVM_CLI_LINE_H
#define TVM_CLI_LINE_H

#include "pcomm.h"
#include "serial_settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::cli {

using device::Describe;
using device::LineSettings;
using device::LineTiming;
using device::Parity;
using device::ParityName;
using device::ParseParity;

// The serial library's mode value: parity | 8 data bits | stop bits.
int ModeCode(const LineSettings& line);
// True when the serial library can run a port at this rate.
bool RateSupported(std::int32_t baud);

// Sets an open port to the line settings with 8 data bits, no flow control, DTR and RTS on.
// kSioOk, or the first failing call's result (kSioBadParam for a rate the library lacks).
int ApplyLine(PComm& pcomm, int port, const LineSettings& line);
// Opens port and applies the settings; on failure the port is closed again and the result
// is sio_open's or ApplyLine's.
int OpenLine(PComm& pcomm, int port, const LineSettings& line);

}  // namespace tvm::cli

#endif  // TVM_CLI_LINE_H
