#include "number_list.h"

#include "values.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace tvm::device {
namespace {

std::string_view WithoutPrefix(std::string_view text, std::string_view prefix) {
    if (prefix.empty() || text.size() < prefix.size()) {
        return text;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i]))) {
            return text;
        }
    }
    return text.substr(prefix.size());
}

}  // namespace

std::optional<NumberList> ParseNumberList(std::string_view text, std::int64_t lo, std::int64_t hi,
                                          std::string_view prefix, std::size_t maxCount) {
    NumberList out;
    std::unordered_set<std::int64_t> seen;
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        const std::string_view first = item.substr(0, dash);
        const std::string_view last = dash == std::string_view::npos ? first : item.substr(dash + 1);
        const auto a = ReadWhole(WithoutPrefix(first, prefix), lo, hi);
        const auto b = ReadWhole(WithoutPrefix(last, prefix), lo, hi);
        if (!a || !b || *a > *b) {
            return std::nullopt;
        }
        const auto span = static_cast<std::uint64_t>(*b - *a) + 1;
        if (span > maxCount - count) {
            return std::nullopt;
        }
        count += static_cast<std::size_t>(span);
        for (std::int64_t n = *a; n <= *b; ++n) {
            if (seen.insert(n).second) {
                out.values.push_back(n);
            } else if (!out.repeated) {
                out.repeated = n;
            }
        }
        if (comma == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(comma + 1);
    }
}

}  // namespace tvm::device
