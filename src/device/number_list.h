// The one grammar of lists of whole numbers that every option and file uses (stations, ports,
// rates, the simulator's modules): items separated by commas, each a number or a rising range
// "a-b", every number in the device's number grammar (ReadWhole: decimal, "010" is ten), with
// an optional prefix before each number ("COM" for ports, any case).
//
//   "1,2,5-9"   -> 1 2 5 6 7 8 9
//   "5,1,1-2"   -> 5 1 2          (the order given; a number named again is kept once)
//   "COM3-COM5" -> 3 4 5          (prefix "COM")
//   "", "1,", "3-1", "1-2-3", "x" -> refused
// A list that would hold more than maxCount numbers is refused before it is expanded, so a
// range such as "1-2000000000" costs nothing.
#ifndef TVM_DEVICE_NUMBER_LIST_H
#define TVM_DEVICE_NUMBER_LIST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tvm::device {

struct NumberList {
    std::vector<std::int64_t> values;       // in the order given, each once
    std::optional<std::int64_t> repeated;  // the first number named twice, if any
};

std::optional<NumberList> ParseNumberList(std::string_view text, std::int64_t lo, std::int64_t hi,
                                          std::string_view prefix = {},
                                          std::size_t maxCount = 4096);

}  // namespace tvm::device

#endif  // TVM_DEVICE_NUMBER_LIST_H
