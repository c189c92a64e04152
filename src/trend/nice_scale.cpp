#include "nice_scale.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tvm::trend {
namespace {

// Values a millionth of a step past a tick count as on it (sums of tenths are not exact).
constexpr double kSlack = 1e-6;

}  // namespace

NiceScale NiceScaleFor(double lo, double hi, int maxTicks) {
    // Once the step exceeds the span, the values lie within two steps: three ticks always do.
    maxTicks = std::max(maxTicks, 3);
    if (lo > hi) {
        std::swap(lo, hi);
    }
    if (hi - lo <= 0) {
        // A single value: half its decade either side (half a unit around 0).
        const double magnitude = std::abs(lo);
        const double decade =
            magnitude > 0 ? std::pow(10.0, std::floor(std::log10(magnitude))) : 1.0;
        lo -= decade / 2;
        hi += decade / 2;
    }
    int exponent = static_cast<int>(std::floor(std::log10((hi - lo) / (maxTicks - 1))));
    static constexpr double kMantissas[] = {1, 2, 5};
    for (;; ++exponent) {
        const double decade = std::pow(10.0, exponent);
        for (const double mantissa : kMantissas) {
            const double step = mantissa * decade;
            const double first = std::floor(lo / step + kSlack);
            const double last = std::ceil(hi / step - kSlack);
            const double ticks = last - first + 1;
            if (ticks <= maxTicks) {
                NiceScale scale;
                scale.step = step;
                scale.min = first * step;
                scale.max = last * step;
                scale.ticks = static_cast<int>(ticks);
                scale.decimals = std::max(0, -exponent);
                return scale;
            }
        }
    }
}

}  // namespace tvm::trend
