// Calibration against a reference: the offset that makes a module read what a reference
// instrument reads. The module adds its offset register to the sensor's own reading, so the
// offset that makes it read the reference is
//
//     new offset = current offset + (reference - mean of the module's readings)
//
// all in tenths (of a degree Celsius, of a percent RH). Worked example: the module reads 24.3,
// 24.3 and 24.4 with an offset of -0.5 while the reference reads 23.0; the mean is 243.33
// tenths, the exact new offset -5 + (230 - 243.33) = -18.33 tenths, written as -18 (-1.8): the
// module holds whole tenths, so the result is rounded (a half to the even neighbour, as every
// typed value is) and the caller says so.
#ifndef TVM_CLI_CALIBRATION_H
#define TVM_CLI_CALIBRATION_H

#include <cstdint>
#include <span>

namespace tvm::cli {

struct OffsetPlan {
    double meanTenths = 0;    // the mean of the module's readings
    double exactTenths = 0;   // the offset that makes the module read the reference
    std::int32_t tenths = 0;  // exactTenths rounded to a whole number of tenths
    bool rounded = false;     // exactTenths was not already a whole number of tenths
    bool within = false;      // tenths lies from minTenths to maxTenths
};

// readings: at least one, in tenths. referenceTenths: the reference times ten (230.5 for
// 23.05). The register accepts minTenths to maxTenths.
OffsetPlan PlanOffset(std::int32_t currentTenths, std::span<const std::int32_t> readings,
                      double referenceTenths, std::int32_t minTenths, std::int32_t maxTenths);

}  // namespace tvm::cli

#endif  // TVM_CLI_CALIBRATION_H
