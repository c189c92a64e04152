// The simulated module's sensor with drift off: readings stay at their power-up values, so a
// test can name the bytes a read returns.
#ifndef TVM_TESTS_SUPPORT_STEADY_SENSOR_H
#define TVM_TESTS_SUPPORT_STEADY_SENSOR_H

#include "module_model.h"

namespace tvm::test {

inline sim::SensorConfig Steady() {
    sim::SensorConfig s;
    s.drift = false;
    return s;
}

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_STEADY_SENSOR_H
