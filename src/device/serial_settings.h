// One serial line's settings, as every part of the system states them: the console's serial
// layer, the tool, the simulator and the module's own register codes. Standard C++ only.
//
// Character times (microseconds; a character is a start bit, the data bits, a parity bit when
// parity is on, and the stop bits):
//   9600 8N1     char 1042   t1.5 1563   t3.5 3646
//   19200 8E1    char  573   t1.5  860   t3.5 2006
//   115200 8N1   char   87   t1.5  750   t3.5 1750   (the fixed floors above 19200 bit/s)
// t3.5 is the inter-frame time: the line must have been quiet this long before a frame starts,
// and a receiver takes this much quiet as the end of one. t1.5 is the longest pause allowed
// inside a frame; a PC program cannot time it (the bytes of one frame reach it in chunks set
// by the UART's FIFO and a USB adapter's latency timer, 1 to 16 ms), so frames are told apart
// by their expected length and CRC instead.
#ifndef TVM_DEVICE_SERIAL_SETTINGS_H
#define TVM_DEVICE_SERIAL_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::device {

// The module offers none, odd and even; the serial layer can also set mark and space.
enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };

struct LineSettings {
    std::int32_t baud = 9600;  // bit/s; 0 = a rate that could not be read
    Parity parity = Parity::None;
    int stopBits = 1;  // 1 or 2
    int dataBits = 8;  // 5..8; the module always uses 8

    bool operator==(const LineSettings&) const = default;
};

// 'N', 'O', 'E', 'M', 'S'.
char ParityLetter(Parity parity);
// "none", "odd", "even", "mark", "space".
std::string_view ParityName(Parity parity);
// "none", "odd", "even" or their first letter, any case, blanks around ignored; nullopt
// otherwise (mark and space are never typed: the module has neither).
std::optional<Parity> ParseParity(std::string_view text);
// "9600 8N1", "19200 8E2"; "? 8N1" for a rate that could not be read.
std::string Describe(const LineSettings& line);

// Bits on the wire per character: start, data, parity, stop.
int BitsPerChar(const LineSettings& line);

struct LineTiming {
    std::int64_t charUs = 0;  // one character
    std::int64_t t15Us = 0;   // 1.5 characters, at least 750 us
    std::int64_t t35Us = 0;   // 3.5 characters, at least 1750 us

    static LineTiming Of(const LineSettings& line);
    // Wire time of n characters.
    std::int64_t WireUs(std::size_t chars) const {
        return charUs * static_cast<std::int64_t>(chars);
    }
};

}  // namespace tvm::device

#endif  // TVM_DEVICE_SERIAL_SETTINGS_H
