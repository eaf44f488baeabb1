// The steps of BCP channel pruning on the GPU, for device code. The functor entry points
// (ComputeRemainOut and IdentityOutChannel for util::GpuDevice) are declared in bcp.h.
#ifndef VEXO_BCP_CUDA_H
#define VEXO_BCP_CUDA_H

#include <thrust/device_vector.h>

#include <vector>

#include "bcp.h"
#include "vexo_cuda.h"

namespace VexoCommon {

// The two kernels below are exported for the tests on the simulated device; nvcc keeps the
// launch stubs of template kernels local to their library, so only bcp.cu launches them there.

// The square of every weight, at a cell of its own in its channel's column of a row-major
// matrix of `channels` columns, in element order down each column.
template <typename T>
VEXO_EXPORT __global__ void SquareAndReshapeKernel(int innerJump, int channels, int count, const T* weights,
    T* squares);

// norms[c] = the sum of column c over `rows` rows, added from row 0 down in T: the order of
// the squares of one channel, so the bits do not depend on the grid.
template <typename T>
VEXO_EXPORT __global__ void SumColumnsCudaKernel(int rows, int channels, const T* squares, T* norms);

// Group id of every channel, built on the host and copied to the device.
thrust::device_vector<int> AssignGroupToChannels(PruneParam pruneParam);

// Min-max normalises the norms within each group and adds them to the scores. 0, or
// 0xFFFF0012 when the launch is refused.
template <typename T>
int AccumulateScores(PruneParam& pruneParam, int* groupIds, thrust::device_vector<int>& groupSizes, T* norms,
    T* scores);

// Writes the group masks: the pruneNums[g] lowest scores of group g get 0, equal scores in
// increasing position, NaN scores last. 0, or 0xFFFF0012 when a launch is refused.
template <typename T>
int GenerateMask(PruneParam& pruneParam, thrust::device_vector<T>& scores, thrust::device_vector<int>& groupSizes,
    std::vector<T*>& masks);

}  // namespace VexoCommon

#endif  // VEXO_BCP_CUDA_H
