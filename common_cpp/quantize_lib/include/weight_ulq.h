// Weight-ULQ on the CPU: symmetric per-channel scales initialised from the channel
// extremes, and the fake quantization that uses them.
#ifndef VEXO_WEIGHT_ULQ_H
#define VEXO_WEIGHT_ULQ_H

#include "ulq.h"
#include "vexo_defs.h"

namespace VexoCommon {

struct WeightUlqParam {
    float* scale;     // one per channel, written
    int channels;
    int numBits;
    bool reciprocal;  // the scale arrays hold 1 / scale
};

// dst[i] = |src[i]| (plus 1e-6 when below 1e-6), or its reciprocal; offset[i] = 0.
// Not util::ProcessScale: that one repairs a single scale by other rules.
VEXO_EXPORT void ProcessScale(const float* src, float* dst, int* offset, int count, bool reciprocal);

// Channel extremes (always including 0) into channelMax/channelMin, then one scale per
// channel unless 2^(numBits-1) <= 1. 0, or BAD_PARAMETERS for no channels.
template <typename T>
VEXO_EXPORT int ScaleArqInit(int n, const T* data, T* channelMax, T* channelMin, WeightUlqParam param);

// out[i] = clamp(round(x / e), qmin, qmax) * e with e the channel's scale (1e-6 added
// below 1e-6, inverted when reciprocal). 0, or BAD_PARAMETERS for no channels.
template <typename T>
VEXO_EXPORT int WtsFakeQuant(const Input<T>& input, T* out, const float* scale, int numBits, bool reciprocal);

}  // namespace VexoCommon

#endif  // VEXO_WEIGHT_ULQ_H
