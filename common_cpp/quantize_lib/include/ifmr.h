// IFMR activation calibration on the CPU: percentile extremes, then a clip-ratio search
// scored by the mean squared error of fake quantization.
#ifndef VEXO_IFMR_H
#define VEXO_IFMR_H

#include "ifmr_core.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Calibration (writes scale.data[0], offset.data[0]) or inference (fake-quantizes data in
// place with them), as param.calibration selects. Both descriptors must have length 1.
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
