#include "calibration.h"

#include <cmath>

namespace tvm::cli {

OffsetPlan PlanOffset(std::int32_t currentTenths, std::span<const std::int32_t> readings,
                      double referenceTenths, std::int32_t minTenths, std::int32_t maxTenths) {
    OffsetPlan plan;
    double sum = 0;
    for (const std::int32_t r : readings) {
        sum += r;
    }
    plan.meanTenths = readings.empty() ? 0 : sum / static_cast<double>(readings.size());
    plan.exactTenths = currentTenths + (referenceTenths - plan.meanTenths);
    // A reference typed with two decimals times ten is not always exact in binary (23.05 x 10
    // is 230.49999...): anything within a millionth of a tenth counts as that tenth.
    constexpr double kSlack = 1e-6;
    const double nearest = std::round(plan.exactTenths);
    const bool whole = std::fabs(plan.exactTenths - nearest) < kSlack;
    const double rounded = whole ? nearest : std::nearbyint(plan.exactTenths);  // half to even
    plan.rounded = !whole;
    plan.within = rounded >= minTenths && rounded <= maxTenths;
    plan.tenths = plan.within ? static_cast<std::int32_t>(rounded) : 0;
    if (!plan.within && std::isfinite(rounded) && std::fabs(rounded) < 1e9) {
        plan.tenths = static_cast<std::int32_t>(rounded);  // to name it in the refusal
    }
    return plan;
}

}  // namespace tvm::cli
