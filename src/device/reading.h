// One reading of one module: its temperature and humidity in integer tenths, and one status for
// the pair, in the words every table of readings uses (tvm84h watch, the service's MQTT state,
// the trend's CSV). The tenths stay integers until the edge that prints them (TenthsText).
#ifndef TVM_DEVICE_READING_H
#define TVM_DEVICE_READING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::device {

// The header of every CSV table of readings (tvm84h watch, the trend's CSV): local time with
// its offset and milliseconds, the station, the readings with one decimal (empty when there
// is none), and the row's status word.
inline constexpr std::string_view kReadingsCsvHeader =
    "time,station,temperature_C,humidity_RH,status";

enum class ReadingStatus : std::uint8_t {
    Ok,           // both values hold
    SensorError,  // the module answered -2048 ("Err") for one of them: neither is given
    NoReply,      // nothing came (or only frames of other stations) for the attempts allowed
    Crc,          // bytes came, but no frame that passes its CRC and fits the request
    Exception,    // the module refused the read: exception holds its code
    PortLost,     // the port is not open, or went away during the reading
};

struct Reading {
    int station = 0;
    std::optional<std::int16_t> temperature;  // tenths of a degree Celsius; Ok only
    std::optional<std::int16_t> humidity;     // tenths of a percent of relative humidity
    ReadingStatus status = ReadingStatus::NoReply;
    std::uint8_t exception = 0;  // Exception only

    // The module was heard: something came back from it, a refusal or a garbled frame
    // included. False for no-reply and port-lost.
    bool Heard() const {
        return status != ReadingStatus::NoReply && status != ReadingStatus::PortLost;
    }
    bool operator==(const Reading&) const = default;
};

// "ok", "sensor-error", "no-reply", "crc", "exception 2", "port-lost".
std::string StatusWord(ReadingStatus status, std::uint8_t exception = 0);
inline std::string StatusWord(const Reading& r) { return StatusWord(r.status, r.exception); }
// The status a word names (as StatusWord writes it); nullopt for anything else.
struct ParsedStatus {
    ReadingStatus status;
    std::uint8_t exception = 0;
};
std::optional<ParsedStatus> ParseStatusWord(std::string_view word);

// Tenths with one decimal: 235 -> "23.5", -5 -> "-0.5", 0 -> "0.0".
std::string TenthsText(int tenths);

// Text as a JSON string literal, quotes and escapes included.
std::string JsonString(std::string_view text);
// Text as one CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(std::string_view text);

}  // namespace tvm::device

#endif  // TVM_DEVICE_READING_H
