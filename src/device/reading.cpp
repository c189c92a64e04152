#include "reading.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace tvm::device {

std::string StatusWord(ReadingStatus status, std::uint8_t exception) {
    switch (status) {
        case ReadingStatus::Ok:
            return "ok";
        case ReadingStatus::SensorError:
            return "sensor-error";
        case ReadingStatus::NoReply:
            return "no-reply";
        case ReadingStatus::Crc:
            return "crc";
        case ReadingStatus::Exception:
            return "exception " + std::to_string(exception);
        case ReadingStatus::PortLost:
            return "port-lost";
    }
    return "no-reply";
}

std::optional<ParsedStatus> ParseStatusWord(std::string_view word) {
    for (const ReadingStatus s : {ReadingStatus::Ok, ReadingStatus::SensorError,
                                  ReadingStatus::NoReply, ReadingStatus::Crc,
                                  ReadingStatus::PortLost}) {
        if (word == StatusWord(s)) {
            return ParsedStatus{s, 0};
        }
    }
    constexpr std::string_view prefix = "exception ";
    if (word.starts_with(prefix)) {
        const std::string_view digits = word.substr(prefix.size());
        unsigned code = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
            code <= 255) {
            return ParsedStatus{ReadingStatus::Exception, static_cast<std::uint8_t>(code)};
        }
    }
    return std::nullopt;
}

std::string TenthsText(int tenths) {
    // In steps: GCC 12 at -O3 warns (-Wrestrict) on string expressions of + here.
    const int magnitude = std::abs(tenths);
    std::string text;
    if (tenths < 0) {
        text += '-';
    }
    text += std::to_string(magnitude / 10);
    text += '.';
    text += std::to_string(magnitude % 10);
    return text;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

}  // namespace tvm::device
