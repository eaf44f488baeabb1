// Weight-ULQ on the GPU: the device twins of ProcessScale, ScaleArqInit and WtsFakeQuant.
// Every pointer is device memory of the caller; nothing is allocated. Plain C++: callers
// need not be compiled as device code.
#ifndef VEXO_WEIGHT_ULQ_CUDA_H
#define VEXO_WEIGHT_ULQ_CUDA_H

#include "ulq.h"
#include "vexo_defs.h"
#include "weight_ulq.h"

namespace VexoCommon {

// dst[i] = |src[i]| (plus 1e-6 when below 1e-6), or its reciprocal; offset[i] = 0. n <= 0
// launches nothing. A launch the runtime refuses is reported on standard error only: the
// entry returns nothing.
VEXO_EXPORT void ProcessScaleCudaHost(const float* src, float* dst, int* offset, int n, bool reciprocal);

// Channel extremes (always including 0) of element i mod channels into channelMax and
// channelMin, then one scale per channel unless 2^(numBits-1) < 2. 0; 0xFFFF0006 for
// channels below 1; 0xFFFF0012 when the launch fails.
template <typename T>
VEXO_EXPORT int ScaleArqInitCudaHost(int n, const T* data, T* channelMax, T* channelMin, WeightUlqParam param);

// out[i] = clamp(round(x / e), qmin, qmax) * e in float, with e the scale of channel
// i mod channels. Unlike the CPU twin, 1e-6 is added to a stored scale when |scale| < 1e-6
// (the CPU: scale < 1e-6), so a negative stored scale is kept. 0; 0xFFFF0006 for channels
// below 1; 0xFFFF0012 when the launch fails (out then unchanged).
template <typename T>
VEXO_EXPORT int WtsFakeQuantCudaHost(Input<T> input, T* out, const float* scale, int numBits, bool reciprocal);

}  // namespace VexoCommon

#endif  // VEXO_WEIGHT_ULQ_CUDA_H
