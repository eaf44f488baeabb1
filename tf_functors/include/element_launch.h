// Element-wise kernels of the functor layer: 512-thread blocks, VEXO_GET_BLOCKS(count) of
// them, each thread walking a grid-stride loop. Device modules only.
#ifndef VEXO_TF_ELEMENT_LAUNCH_H
#define VEXO_TF_ELEMENT_LAUNCH_H

#include "vexo_cuda.h"
#include "vexo_grid.h"

namespace VexoTfOp {

// The walk runs in 64 bits: with count near INT_MAX the last step past count would
// overflow an int index.
VEXO_DEVICE_INLINE long long GridStrideStart()
{
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

VEXO_DEVICE_INLINE long long GridStrideStep()
{
    return static_cast<long long>(gridDim.x) * blockDim.x;
}

// Launch results are not examined (the kernels are queued without synchronising). An empty
// or negative count launches nothing: CUDA would refuse the grid and leave an error behind
// for the next, unrelated check.
template <typename Kernel, typename... Args>
inline void LaunchElementwise(int count, Kernel kernel, Args... args)
{
    if (count <= 0) {
        return;
    }
    VEXO_LAUNCH(kernel, util::VEXO_GET_BLOCKS(count), util::VEXO_CUDA_NUM_THREADS, 0, args...);
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_ELEMENT_LAUNCH_H
