// Selective N-out-of-M masks for outside operator kernels: along one axis of a weight
// tensor, the channels an incoming channel mask keeps are packed together and cut into
// groups of m; at every position of the other axes only the n members of largest magnitude
// in each group get a 1 in the output mask.
//
//   SelectiveMaskGenKernel::SelectivePruneParam param{1, 4, 2, {64, 256}};  // axis, m, n, shape
//   int ret = SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, float>()(
//       weights, channelMask, workspace, param, mask);
//
// The workspace holds the packed tensor: outer x P x inner elements, P = ceil(K / m) * m
// for K kept channels, the filler channels K..P-1 holding 0. Members of equal magnitude
// keep their position order; a NaN weight ranks after every number. Removed channels are
// never written. On the CPU every position of a kept channel gets 0 or 1; the GPU writes
// only the 1s, so the others keep what the output held.
#ifndef VEXO_TF_SELECTIVE_MASK_GEN_KERNEL_H
#define VEXO_TF_SELECTIVE_MASK_GEN_KERNEL_H

#include <cstddef>
#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace SelectiveMaskGenKernel {

struct SelectivePruneParam {
    unsigned int axis;  // index into shape of the channel axis
    unsigned int m;     // group size
    unsigned int n;     // members kept per group, at most m
    std::vector<unsigned int> shape;
};
static_assert(sizeof(SelectivePruneParam) == 16 + sizeof(std::vector<unsigned int>), "SelectivePruneParam layout");

// The sizes the GPU kernels work with.
struct CudaCalcParam {
    unsigned int n;
    unsigned int m;
    unsigned int innerSize;         // product of the dimensions after the axis
    unsigned int compactSliceSize;  // P * innerSize
    unsigned int groupCount;        // outer * P / m
    unsigned int keptChannels;      // K
    unsigned int compactSize;       // outer * P * innerSize
    unsigned int sliceSize;         // channels * innerSize
};
static_assert(sizeof(CudaCalcParam) == 32 && offsetof(CudaCalcParam, innerSize) == 8 &&
        offsetof(CudaCalcParam, groupCount) == 16 && offsetof(CudaCalcParam, sliceSize) == 28,
    "CudaCalcParam layout");

// Statuses: 0; 8 an empty shape or a zero dimension (with a message); 0xFFFF0006 axis not
// below the rank, m 0, n above m, or a tensor or packed tensor of more than 2^32 - 1
// elements; 13 a host buffer could not be allocated; GPU: 1 a device buffer, copy or launch
// failed.
// Nothing is written on a failure.
template <typename Device, typename T>
struct ComputeMask;

template <typename T>
struct VEXO_EXPORT ComputeMask<util::GpuDevice, T> {
    int operator()(const T* weights, const T* channelMask, T* workspace, SelectivePruneParam param, T* output) const;
};

template <typename T>
struct VEXO_EXPORT ComputeMask<util::ThreadPoolDevice, T> {
    int operator()(const T* weights, const T* channelMask, T* workspace, SelectivePruneParam param, T* output) const;
};

// Copies count elements from source to destination on the functor's device. 0; GPU: 1
// the copy failed.
template <typename Device, typename T>
struct IdentityMask;

template <typename T>
struct VEXO_EXPORT IdentityMask<util::GpuDevice, T> {
    int operator()(unsigned int count, const T* source, T* destination) const;
};

template <typename T>
struct VEXO_EXPORT IdentityMask<util::ThreadPoolDevice, T> {
    int operator()(unsigned int count, const T* source, T* destination) const;
};

// Product of shape[begin..end) in 32 bits, 1 for an empty range.
VEXO_EXPORT unsigned int ComputeProduct(const std::vector<unsigned int>& shape, unsigned int begin, unsigned int end);

// Orders indices by |data[index]|, largest first, equal magnitudes in their given order and
// NaN after every number, then keeps the first n (all of them when there are fewer).
template <typename T>
VEXO_EXPORT void GetNOutOfM(unsigned int n, std::vector<unsigned int>& indices, const T* data);

// One group at one position: the m members start + b * stride (b = 0..m-1) of data; each
// selected member below mask.size() gets mask[member] = 1.
template <typename T>
VEXO_EXPORT void ProcessSingleGroup(const SelectivePruneParam& param, unsigned int start, unsigned int stride,
    const T* data, std::vector<T>& mask);

}  // namespace SelectiveMaskGenKernel

#endif  // VEXO_TF_SELECTIVE_MASK_GEN_KERNEL_H
