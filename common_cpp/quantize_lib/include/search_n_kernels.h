// The kernels of the GPU SearchN, for device code that launches them directly. Each walks
// a grid-stride loop over count elements in 512-thread blocks.
#ifndef VEXO_SEARCH_N_KERNELS_H
#define VEXO_SEARCH_N_KERNELS_H

#include "vexo_cuda.h"

namespace VexoCommon {

// error[i] = (q f - x)^2 with q = x / f truncated toward zero, clamped to [-32768, 32767].
VEXO_EXPORT __global__ void EvaluateError(int count, int* data, double* error, int factor);
// The same with q floored: the quotient in float, the floor in double.
VEXO_EXPORT __global__ void EvaluateError(int count, float* data, double* error, int factor);
// data[i] = round(data[i] / scale[i / channelSize]) through a saturating int.
VEXO_EXPORT __global__ void QuantForward(int count, int channelSize, float* data, float* scale);

}  // namespace VexoCommon

#endif  // VEXO_SEARCH_N_KERNELS_H
