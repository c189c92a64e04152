// A value axis on round numbers: ticks a step of 1, 2 or 5 times a power of ten apart, the
// axis widened outward to the ticks on either side of the values. Plain C++; no GUI.
//
//   values 22.8 .. 23.3, at most 7 ticks  ->  22.8 .. 23.3, step 0.1, 6 ticks, 1 decimal
//   values 19.8 .. 22.2                   ->  19.5 .. 22.5, step 0.5, 7 ticks, 1 decimal
//   values 0 .. 100                       ->  0 .. 100,     step 20,  6 ticks, 0 decimals
#ifndef TVM_TREND_NICE_SCALE_H
#define TVM_TREND_NICE_SCALE_H

namespace tvm::trend {

struct NiceScale {
    double min = 0;  // the first tick, at or below the lowest value
    double max = 1;  // the last tick, at or above the highest value
    double step = 1;
    int ticks = 2;     // (max - min) / step + 1
    int decimals = 0;  // to write every tick exactly: 0 for a step of 1 or more, 1 for 0.1 ...
};

// The scale with the finest step of 1, 2 or 5 x 10^k that spans lo .. hi in at most maxTicks
// ticks (taken as 3 when less). lo > hi are swapped; lo == hi is widened by half its decade
// either side (23 -> 18 .. 28), 0 by half a unit.
NiceScale NiceScaleFor(double lo, double hi, int maxTicks);

}  // namespace tvm::trend

#endif  // TVM_TREND_NICE_SCALE_H
