// BCP channel pruning: per channel a score summed over the weight tensors that share the
// channel axis; in every group of consecutive channels the lowest-scoring ones get mask 0.
#ifndef VEXO_BCP_H
#define VEXO_BCP_H

#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

struct PruneParam {
    int numChannels;                 // channels of the pruned axis
    std::vector<int> callerData;     // carried for the caller; copied, never read
    int groupNum;                    // consecutive channel groups
    std::vector<int> groupChannels;  // channels per group, adding up to numChannels
    std::vector<int> pruneNums;      // per group, how many channels get mask 0
};

// Channels of an axis of channelCount to prune for ratio, kept channels rounded up to a
// multiple of 16 when alignTo16, then down to a multiple of groupSize when it is above 1.
VEXO_EXPORT int CalPruneNum(int channelCount, int groupSize, float ratio, bool alignTo16);

// Masks (values 1 keep, 0 prune): masks[g] holds groupChannels[g] values indexed by the
// position within group g; with more than one group the last entry is the whole-axis mask
// of numChannels values. Element i of tensor k belongs to channel
// (i / innerJumps[k]) mod numChannels.
// Returns 15 for an empty masks vector, 8 for an innerJump or numChannels of 0 or a tensor
// with fewer elements than channels, 0xFFFF0006 when the groups, counts or masks do not fit
// together or a prune count is negative; on every failure no mask is written (GPU: save a
// failing copy-out, which may leave the masks before it written).
template <typename Device, typename T>
struct ComputeRemainOut;

template <typename T>
struct VEXO_EXPORT ComputeRemainOut<util::ThreadPoolDevice, T> {
    int operator()(std::vector<const T*> weights, std::vector<int> counts, std::vector<int> innerJumps,
        PruneParam pruneParam, std::vector<T*> masks) const;
};

// Device pointers for weights and masks; equal scores keep their positions in order.
template <typename T>
struct VEXO_EXPORT ComputeRemainOut<util::GpuDevice, T> {
    int operator()(std::vector<const T*> weights, std::vector<int> counts, std::vector<int> innerJumps,
        PruneParam pruneParam, std::vector<T*> masks) const;
};

// Copies given masks unchanged (same shape as above): 15 when either vector is empty.
template <typename Device, typename T>
struct IdentityOutChannel;

template <typename T>
struct VEXO_EXPORT IdentityOutChannel<util::ThreadPoolDevice, T> {
    int operator()(PruneParam& pruneParam, std::vector<T*>& source, std::vector<T*>& destination) const;
};

template <typename T>
struct VEXO_EXPORT IdentityOutChannel<util::GpuDevice, T> {
    int operator()(PruneParam& pruneParam, std::vector<T*>& source, std::vector<T*>& destination) const;
};

// Adds one tensor's min-max normalised channel norms to scores; norms is scratch of
// numChannels entries that the caller zeroes between tensors.
template <typename T>
VEXO_EXPORT int ComputeSumNorm(int innerJump, PruneParam pruneParam, int count, const T* weights,
    std::vector<T>& norms, std::vector<T>& scores, std::vector<int> groupIds);

// Positions 0 .. groupChannels[group]-1 of the group's channels in order of increasing
// score. The sort is not stable; NaN scores come after all others.
template <typename T>
VEXO_EXPORT std::vector<int> SortNorms(int group, PruneParam& pruneParam, std::vector<int>& groupIds,
    std::vector<T>& scores);

}  // namespace VexoCommon

#endif  // VEXO_BCP_H
