// IFMR activation calibration on the CPU: percentile extremes, then a clip-ratio search
// scored by the mean squared error of fake quantization.
#ifndef VEXO_IFMR_H
#define VEXO_IFMR_H

#include <cstddef>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// The settings of one call. The operator side passes its own record with the same layout
// in place of this one.
struct IfmrParam {
    unsigned int calibration;  // 0 calibrate, 1 fake-quantize with the given factors; else refused
    unsigned int numBits;
    bool withOffset;           // false: symmetric grid, offset 0
    // Clip ratios startRatio + i * step in float, for i below trunc((endRatio - startRatio)
    // / step + 1) (the functors try one more). A count below 1 or one that is no finite
    // number (a step of 0 or NaN, an infinite or NaN bound, a step so fine that the count
    // overflows) tries none and keeps startRatio; more than 100000 ratios are refused with
    // 0xFFFF0006.
    float startRatio;
    float endRatio;
    float step;
    float maxPercentile;  // the extremes are the values at these percentiles, in (0, 1]
    float minPercentile;
};
static_assert(sizeof(IfmrParam) == 32 && offsetof(IfmrParam, numBits) == 4 &&
        offsetof(IfmrParam, withOffset) == 8 && offsetof(IfmrParam, startRatio) == 12 &&
        offsetof(IfmrParam, endRatio) == 16 && offsetof(IfmrParam, step) == 20 &&
        offsetof(IfmrParam, maxPercentile) == 24 && offsetof(IfmrParam, minPercentile) == 28,
    "IfmrParam is shared field for field with the operator-side record");

template <typename T>
struct MaxMinValue {
    T max;
    T min;
};

// Calibration (writes scale.data[0], offset.data[0]) or inference (fake-quantizes data in
// place with them), as param.calibration selects. Both descriptors must have length 1.
// 0; 0xFFFF0006 a bad argument or ratio count; 0xFFFF0011 a percentile without a rank or
// an illegal scale; 0xFFFF0000 a zero clip range.
VEXO_EXPORT int IfmrQuant(float* data, unsigned int length, const IfmrParam& param,
    const util::FloatData& scale, const util::IntData& offset);
VEXO_EXPORT int IfmrQuant(double* data, unsigned int length, const IfmrParam& param,
    const util::FloatData& scale, const util::IntData& offset);

// max = the k-th largest value (0 if not positive), min = the k-th smallest (0 if not
// negative), k derived from each percentile. data is only read.
template <typename T>
VEXO_EXPORT int FindMaxAndMinValueWithPercentile(T* data, unsigned int length, MaxMinValue<T>& out,
    float maxPercentile, float minPercentile);

// Inference fake quantization in place.
template <typename T>
VEXO_EXPORT int ClipAndQuant(T* data, unsigned int length, int numBits, float scale, int offset);

}  // namespace VexoCommon

#endif  // VEXO_IFMR_H
