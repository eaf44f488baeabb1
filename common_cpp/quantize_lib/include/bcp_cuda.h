// The steps of BCP channel pruning on the GPU, for device code. The functor entry points
// (ComputeRemainOut and IdentityOutChannel for util::GpuDevice) are declared in bcp.h.
#ifndef VEXO_BCP_CUDA_H
#define VEXO_BCP_CUDA_H

#include <thrust/device_vector.h>

#include <vector>

#include "bcp.h"

namespace VexoCommon {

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
