#include "values.h"

#include "reading.h"

#include "frame_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace tvm::device {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A rounded number within [lo, hi].
std::optional<std::int64_t> RoundedWithin(std::optional<double> x, double lo, double hi) {
    if (!x) {
        return std::nullopt;
    }
    const double r = codec::RoundHalfEven(*x);
    if (!(r >= lo && r <= hi)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(r);
}

std::string Number(std::int32_t value, Scale scale) {
    return scale == Scale::Tenths ? FormatTenths(value) : std::to_string(value);
}

}  // namespace

std::optional<double> ReadNumber(std::string_view text) {
    text = Trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string ascii;
    ascii.reserve(text.size() + 1);
    if (negative) {
        ascii.push_back('-');
    }
    bool point = false;
    bool digits = false;
    bool nonZeroWhole = false;  // a digit other than 0 before the point
    for (const char c : text) {
        if (IsDigit(c)) {
            digits = true;
            nonZeroWhole = nonZeroWhole || (!point && c != '0');
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
        ascii.push_back(c);
    }
    if (!digits) {
        return std::nullopt;
    }
    double value = 0;
    const char* first = ascii.data();
    const char* last = first + ascii.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range on either side: a whole part means overflow.
        const double magnitude = nonZeroWhole ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    if (ec != std::errc{} || ptr != last) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> ReadWhole(std::string_view text, std::int64_t lo, std::int64_t hi) {
    if (!ReadNumber(text)) {
        return std::nullopt;
    }
    text = Trimmed(text);
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) {
        text.remove_prefix(1);
    }
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    if (point != std::string_view::npos &&
        text.find_first_not_of('0', point + 1) != std::string_view::npos) {
        return std::nullopt;  // a fraction
    }
    // The magnitude as an unsigned number, so that the lowest int64 reads too.
    std::uint64_t magnitude = 0;
    if (!whole.empty()) {
        const auto [ptr, ec] =
            std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
        if (ec != std::errc{} || ptr != whole.data() + whole.size()) {
            return std::nullopt;
        }
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) {
        return std::nullopt;
    }
    const std::int64_t value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < lo || value > hi) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ReadNumberWithin(std::string_view text, double lo, double hi) {
    const auto x = ReadNumber(text);
    if (!x || !(*x >= lo && *x <= hi)) {
        return std::nullopt;
    }
    return x;
}

std::optional<std::uint16_t> ReadRawValue(std::string_view text) {
    const std::string_view t = Trimmed(text);
    if (t.size() > 2 && t[0] == '0' && Lower(t[1]) == 'x') {
        const std::string_view digits = t.substr(2);
        unsigned value = 0;
        const auto [ptr, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (digits.size() > 4 || ec != std::errc{} || ptr != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(value);
    }
    const auto v = ReadWhole(t, 0, 0xFFFF);
    return v ? std::optional(static_cast<std::uint16_t>(*v)) : std::nullopt;
}

std::optional<std::uint16_t> EncodeTyped(TypedEncoding encoding, std::string_view text) {
    auto x = ReadNumber(text);
    double lo = std::numeric_limits<std::int16_t>::min();
    double hi = std::numeric_limits<std::int16_t>::max();
    switch (encoding) {
        case TypedEncoding::Station:
            lo = 0;
            hi = 0xFF;
            break;
        case TypedEncoding::Tenths16:
            if (x) {
                *x *= 10.0;
            }
            break;
        case TypedEncoding::Unsigned16:
            lo = 0;
            hi = 0xFFFF;
            break;
        case TypedEncoding::Whole16:
            break;
    }
    const auto v = RoundedWithin(x, lo, hi);
    if (!v) {
        return std::nullopt;
    }
    // The broadcast reaches every module on the line: only a typed zero means it, never a
    // fraction that happens to round to it (".5").
    if (encoding == TypedEncoding::Station && *v == 0 && *x != 0.0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

std::string AcceptedRange(TypedEncoding encoding) {
    switch (encoding) {
        case TypedEncoding::Station:
            return "0 to 255";
        case TypedEncoding::Whole16:
            return "-32768 to 32767";
        case TypedEncoding::Tenths16:
            return "-3276.8 to 3276.7";
        case TypedEncoding::Unsigned16:
            return "0 to 65535";
    }
    return {};
}

std::string FormatTenths(std::int32_t tenths) {
    const std::int64_t magnitude = tenths < 0 ? -static_cast<std::int64_t>(tenths) : tenths;
    std::string text = tenths < 0 ? "-" : "";
    text += std::to_string(magnitude / 10);
    if (magnitude % 10 != 0) {
        text += '.';
        text += std::to_string(magnitude % 10);
    }
    return text;
}

Value Decode(const RegisterSpec& spec, std::uint16_t raw) {
    Value v;
    v.raw = raw;
    if (spec.scale == Scale::Choice) {
        v.kind = ValueKind::Choice;
        v.text = "code " + std::to_string(raw);
        for (const Choice& choice : spec.choices) {
            if (choice.code == raw) {
                v.text = std::string(choice.name);
                break;
            }
        }
        const bool number =
            !v.text.empty() &&
            std::all_of(v.text.begin(), v.text.end(), [](char c) { return c >= '0' && c <= '9'; });
        v.json = number ? v.text : "\"" + v.text + "\"";
        return v;
    }
    const std::int32_t value =
        spec.isSigned ? static_cast<std::int16_t>(raw) : static_cast<std::int32_t>(raw);
    if (spec.measured && value == kSensorError) {
        v.kind = ValueKind::SensorError;
        v.text = std::string(kSensorErrorText);
        v.json = "null";
        return v;
    }
    v.text = Number(value, spec.scale);
    v.unit = spec.unit;
    v.outOfRange = spec.access == Access::ReadWrite && !Accepts(spec, raw);
    if (spec.scale == Scale::Tenths) {
        v.json = TenthsText(value);
    } else {
        v.json = v.text;
    }
    return v;
}

std::string FormatValue(const RegisterSpec& spec, std::uint16_t raw) {
    return Decode(spec, raw).text;
}

std::string DescribeRange(const RegisterSpec& spec) {
    if (spec.scale == Scale::Choice) {
        std::string text;
        for (const Choice& choice : spec.choices) {
            text += (text.empty() ? "" : ", ") + std::string(choice.name);
        }
        return text;
    }
    return Number(spec.min, spec.scale) + " to " + Number(spec.max, spec.scale);
}

std::optional<std::uint16_t> ParseValue(const RegisterSpec& spec, std::string_view text,
                                        std::string* error) {
    const auto fail = [error](std::string why) -> std::optional<std::uint16_t> {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return std::nullopt;
    };
    if (spec.access != Access::ReadWrite) {
        return fail(std::string(spec.name) + " cannot be written");
    }
    if (spec.scale == Scale::Choice) {
        const std::string_view name = Trimmed(text);
        for (const Choice& choice : spec.choices) {
            if (SameIgnoringCase(name, choice.name)) {
                return choice.code;
            }
        }
        return fail("must be one of: " + DescribeRange(spec));
    }
    auto x = ReadNumber(text);
    if (!x) {
        std::string why = "\"";
        why += text;
        why += "\" is not a number";
        return fail(std::move(why));
    }
    if (spec.scale == Scale::Tenths) {
        *x *= 10.0;
    }
    const auto v = RoundedWithin(x, spec.min, spec.max);
    if (!v) {
        return fail("must be from " + DescribeRange(spec));
    }
    return static_cast<std::uint16_t>(*v);
}

}  // namespace tvm::device
