// The kernels of the GPU SearchN v2 (T = float or double). Each covers count elements with
// VEXO_GET_BLOCKS(count) blocks of 512 threads and writes one sum per block to
// partials[blockIdx]: the squared shift errors of the block's elements (only those of
// channel, for the per-channel kernels) added in thread order. Exported for the tests on the
// simulated device; nvcc keeps the launch stubs of template kernels local to their library.
#ifndef VEXO_SEARCH_N_V2_KERNELS_H
#define VEXO_SEARCH_N_V2_KERNELS_H

#include "search_n_v2.h"
#include "vexo_cuda.h"

namespace VexoCommon {

template <typename T>
VEXO_EXPORT __global__ void EvaluateErrorNchwBroadcastKernel(int count, const T* data, T* partials, float* scale,
    int factor, int bound, NchwShapeInfo shape);
template <typename T>
VEXO_EXPORT __global__ void EvaluateErrorNchwKernel(int count, const T* data, T* partials, float* scale, int channel,
    int factor, int bound, NchwShapeInfo shape);
template <typename T>
VEXO_EXPORT __global__ void EvaluateErrorNhwcBroadcastKernel(int count, const T* data, T* partials, float* scale,
    int factor, int bound, NhwcShapeInfo shape);
template <typename T>
VEXO_EXPORT __global__ void EvaluateErrorNhwcKernel(int count, const T* data, T* partials, float* scale, int channel,
    int factor, int bound, NhwcShapeInfo shape);
// Note the order: scale before partials.
template <typename T>
VEXO_EXPORT __global__ void EvaluateErrorKernelPerTensor(int count, const T* data, float* scale, T* partials,
    int factor, int bound);

}  // namespace VexoCommon

#endif  // VEXO_SEARCH_N_V2_KERNELS_H
