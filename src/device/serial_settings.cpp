#include "serial_settings.h"

#include "modbus.h"

#include <algorithm>
#include <array>

namespace tvm::device {
namespace {

constexpr std::int64_t kMinT15Us = 750;
constexpr std::int64_t kMinT35Us = 1750;

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

char ParityLetter(Parity parity) {
    static constexpr std::array<char, 5> kLetters{'N', 'O', 'E', 'M', 'S'};
    return kLetters[static_cast<std::size_t>(parity)];
}

std::string_view ParityName(Parity parity) {
    static constexpr std::array<std::string_view, 5> kNames{"none", "odd", "even", "mark", "space"};
    return kNames[static_cast<std::size_t>(parity)];
}

std::optional<Parity> ParseParity(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    for (const Parity p : {Parity::None, Parity::Odd, Parity::Even}) {
        if (lower == ParityName(p) || lower == ParityName(p).substr(0, 1)) {
            return p;
        }
    }
    return std::nullopt;
}

std::string Describe(const LineSettings& line) {
    return (line.baud > 0 ? std::to_string(line.baud) : std::string("?")) + " " +
           std::to_string(line.dataBits) + ParityLetter(line.parity) +
           std::to_string(line.stopBits);
}

int BitsPerChar(const LineSettings& line) {
    return 1 + line.dataBits + (line.parity == Parity::None ? 0 : 1) + line.stopBits;
}

LineTiming LineTiming::Of(const LineSettings& line) {
    LineTiming t;
    if (line.baud <= 0) {
        t.t15Us = kMinT15Us;
        t.t35Us = kMinT35Us;
        return t;
    }
    const std::int64_t bits = BitsPerChar(line);
    const auto us = [&line, bits](std::int64_t halves) {  // halves / 2 characters, rounded up
        const std::int64_t num = halves * bits * 1'000'000;
        const std::int64_t den = 2LL * line.baud;
        return (num + den - 1) / den;
    };
    t.charUs = us(2);
    t.t15Us = std::max(kMinT15Us, us(3));
    t.t35Us = std::max(kMinT35Us, us(7));
    return t;
}

}  // namespace tvm::device
