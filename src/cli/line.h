// The PC side of a Modbus RTU line: its settings, the character times that follow from them,
// and the set-up of a port through the serial library.
//
// Character times (microseconds; a character is a start bit, 8 data bits, a parity bit when
// parity is on, and the stop bits):
//   9600 8N1     char 1042   t1.5 1563   t3.5 3646
//   19200 8E1    char  573   t1.5  860   t3.5 2006
//   115200 8N1   char   87   t1.5  750   t3.5 1750   (the fixed floors above 19200 bit/s)
// t3.5 is the inter-frame time: the line must have been quiet this long before a request
// starts. t1.5 is the longest pause allowed inside a frame; a PC program cannot time it (the
// bytes of one frame reach it in chunks set by the UART's FIFO and a USB adapter's latency
// timer, 1 to 16 ms), so frames are told apart by their expected length and CRC instead.
#ifndef TVM_CLI_LINE_H
#define TVM_CLI_LINE_H

#include "pcomm.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::cli {

enum class Parity : std::uint8_t { None, Odd, Even };

// "none", "odd", "even".
std::string_view ParityName(Parity parity);
// "none", "odd", "even" or their first letter, any case; nullopt otherwise.
std::optional<Parity> ParseParity(std::string_view text);

struct LineSettings {
    std::int32_t baud = 9600;
    Parity parity = Parity::None;
    int stopBits = 1;  // 1 or 2

    bool operator==(const LineSettings&) const = default;
};

// "9600 8N1", "19200 8E1".
std::string Describe(const LineSettings& line);

struct LineTiming {
    std::int64_t charUs = 0;  // one character
    std::int64_t t15Us = 0;   // 1.5 characters, at least 750 us
    std::int64_t t35Us = 0;   // 3.5 characters, at least 1750 us

    static LineTiming Of(const LineSettings& line);
    // Wire time of n characters, rounded up.
    std::int64_t WireUs(std::size_t chars) const {
        return charUs * static_cast<std::int64_t>(chars);
    }
};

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
