#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/extrema.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "bcp.h"
#include "bcp_checks.h"
#include "bcp_cuda.h"
#include "cuda_check.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kThreads = 512;

VEXO_HD_INLINE float SqrtT(float v) { return ::sqrtf(v); }
VEXO_HD_INLINE double SqrtT(double v) { return ::sqrt(v); }

// Increasing scores with NaN after every number: a strict weak order, as the CPU sorts.
struct ScoreLess {
    template <typename T>
    VEXO_HD_INLINE bool operator()(T a, T b) const
    {
        return a < b || (a == a && !(b == b));
    }
};

// Rows of the squares scratch: element i of channel c = (i / innerJump) mod channels lands
// in column c at row (i / (innerJump * channels)) * innerJump + i mod innerJump, one cell
// per element, so every column holds its channel's squares in element order.
long long SquareRows(int count, int innerJump, int channels)
{
    const long long period = static_cast<long long>(innerJump) * channels;
    return (count / period) * innerJump + std::min<long long>(innerJump, count % period);
}

// For the group maximum: NaN below every number, so a NaN norm never becomes the maximum.
struct NanFirstLess {
    template <typename T>
    VEXO_HD_INLINE bool operator()(T a, T b) const
    {
        return a < b || (!(a == a) && b == b);
    }
};

}  // namespace

namespace VexoCommon {

template <typename T>
__global__ void SquareAndReshapeKernel(int innerJump, int channels, int count, const T* weights, T* squares)
{
    for (long long i = util::GridStrideStart(); i < count; i += util::GridStrideStep()) {
        const long long block = i / innerJump;
        const long long row = (block / channels) * innerJump + i % innerJump;
        const double w = static_cast<double>(weights[i]);
        squares[row * channels + block % channels] = static_cast<T>(w * w);
    }
}

// One thread per channel walks its column from row 0 down, so each norm is the sum of its
// channel's squares in element order, whatever the block order.
template <typename T>
__global__ void SumColumnsCudaKernel(int rows, int channels, const T* squares, T* norms)
{
    for (long long c = util::GridStrideStart(); c < channels; c += util::GridStrideStep()) {
        T sum = static_cast<T>(0);
        for (long long r = 0; r < rows; ++r) {
            sum += squares[r * channels + c];
        }
        norms[c] = sum;
    }
}

template <typename T>
__global__ void DevideSizeCudaKernel(int channels, int count, T* norms, int* groupIds, int* groupSizes)
{
    for (long long c = util::GridStrideStart(); c < channels; c += util::GridStrideStep()) {
        norms[c] = SqrtT(norms[c]) / static_cast<T>(groupSizes[groupIds[c]] * (count / channels));
    }
}

template <typename T>
__global__ void ScaleAndSumCudaKernel(int channels, int* groupIds, T* max, T* min, T* norms, T* scores)
{
    for (long long c = util::GridStrideStart(); c < channels; c += util::GridStrideStep()) {
        const int g = groupIds[c];
        const T v = max[g] == min[g] ? static_cast<T>(0) : (norms[c] - min[g]) / (max[g] - min[g]);
        norms[c] = v;
        scores[c] += v;
    }
}

template <typename T>
__global__ void GenerateMaskCudaKernel(int n, int pruneCount, int* order, T* mask)
{
    for (long long i = util::GridStrideStart(); i < n; i += util::GridStrideStep()) {
        mask[order[i]] = i < pruneCount ? static_cast<T>(0) : static_cast<T>(1);
    }
}

template <typename T>
__global__ void GenerateFullMaskCudaKernel(int n, int offset, T* groupMask, T* wholeMask)
{
    for (long long i = util::GridStrideStart(); i < n; i += util::GridStrideStep()) {
        wholeMask[offset + i] = groupMask[i];
    }
}

thrust::device_vector<int> AssignGroupToChannels(PruneParam pruneParam)
{
    const std::vector<int> ids = bcp_detail::GroupIdsOfChannels(pruneParam);
    return thrust::device_vector<int>(ids.begin(), ids.end());
}

template <typename T>
int AccumulateScores(PruneParam& pruneParam, int* groupIds, thrust::device_vector<int>& groupSizes, T* norms,
    T* scores)
{
    (void)groupSizes;  // the same sizes are on the host in pruneParam
    const size_t groups = static_cast<size_t>(pruneParam.groupNum);
    std::vector<T> hostMax(groups, static_cast<T>(0));
    std::vector<T> hostMin(groups, static_cast<T>(0));
    const thrust::device_ptr<T> first = thrust::device_pointer_cast(norms);
    int offset = 0;
    for (size_t g = 0; g < groups; ++g) {
        const int n = pruneParam.groupChannels[g];
        if (n > 0) {
            // NaN norms are skipped by both extremes, as the CPU's scan skips a NaN it meets
            // first; only the NaN channel's own score becomes NaN.
            hostMax[g] = *thrust::max_element(thrust::device, first + offset, first + offset + n, NanFirstLess());
            hostMin[g] = *thrust::min_element(thrust::device, first + offset, first + offset + n, ScoreLess());
        }
        offset += n;
    }
    thrust::device_vector<T> max(hostMax.begin(), hostMax.end());
    thrust::device_vector<T> min(hostMin.begin(), hostMin.end());
    const int channels = pruneParam.numChannels;
    if (CudaFailed(VEXO_LAUNCH_CHECKED(ScaleAndSumCudaKernel<T>, util::VEXO_GET_BLOCKS(channels), kThreads, 0,
                       channels, groupIds, thrust::raw_pointer_cast(max.data()), thrust::raw_pointer_cast(min.data()),
                       norms, scores),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int GenerateMask(PruneParam& pruneParam, thrust::device_vector<T>& scores, thrust::device_vector<int>& groupSizes,
    std::vector<T*>& masks)
{
    (void)groupSizes;
    int offset = 0;
    for (int g = 0; g < pruneParam.groupNum; ++g) {
        const int n = pruneParam.groupChannels[static_cast<size_t>(g)];
        if (n > 0) {
            thrust::device_vector<T> keys(scores.begin() + offset, scores.begin() + offset + n);
            thrust::device_vector<int> positions(static_cast<size_t>(n));
            thrust::sequence(thrust::device, positions.begin(), positions.end());
            // Stable, so equal scores keep increasing positions (sort_by_key promises no order).
            thrust::stable_sort_by_key(thrust::device, keys.begin(), keys.end(), positions.begin(), ScoreLess());
            if (CudaFailed(VEXO_LAUNCH_CHECKED(GenerateMaskCudaKernel<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0, n,
                               pruneParam.pruneNums[static_cast<size_t>(g)],
                               thrust::raw_pointer_cast(positions.data()), masks[static_cast<size_t>(g)]),
                    __LINE__)) {
                return util::CUDA_FAILED;
            }
        }
        offset += n;
    }
    return util::SUCCESS;
}

template <typename T>
int ComputeRemainOut<util::GpuDevice, T>::operator()(std::vector<const T*> weights, std::vector<int> counts,
    std::vector<int> innerJumps, PruneParam pruneParam, std::vector<T*> masks) const
{
    // The CPU's checks, all before any device work: both devices refuse the same inputs.
    int ret = bcp_detail::CheckRemainOutInputs(weights, counts, innerJumps, pruneParam, masks);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const int channels = pruneParam.numChannels;
    const size_t size = static_cast<size_t>(channels);
    thrust::device_vector<int> groupIds = AssignGroupToChannels(pruneParam);
    thrust::device_vector<int> groupSizes(pruneParam.groupChannels.begin(),
        pruneParam.groupChannels.begin() + pruneParam.groupNum);
    thrust::device_vector<T> norms(size, static_cast<T>(0));
    thrust::device_vector<T> scores(size, static_cast<T>(0));
    int* ids = thrust::raw_pointer_cast(groupIds.data());
    T* norm = thrust::raw_pointer_cast(norms.data());
    for (size_t k = 0; k < counts.size(); ++k) {
        const int count = counts[k];
        const int innerJump = innerJumps[k];
        const long long rows = SquareRows(count, innerJump, channels);
        thrust::device_vector<T> squares(static_cast<size_t>(rows) * size, static_cast<T>(0));
        if (CudaFailed(VEXO_LAUNCH_CHECKED(SquareAndReshapeKernel<T>, util::VEXO_GET_BLOCKS(count), kThreads, 0,
                           innerJump, channels, count, weights[k], thrust::raw_pointer_cast(squares.data())),
                __LINE__)) {
            return util::CUDA_FAILED;
        }
        // Overwrites the norms of the previous tensor: no zeroing in between.
        if (CudaFailed(VEXO_LAUNCH_CHECKED(SumColumnsCudaKernel<T>, util::VEXO_GET_BLOCKS(channels), kThreads, 0,
                           static_cast<int>(rows), channels, thrust::raw_pointer_cast(squares.data()), norm),
                __LINE__)) {
            return util::CUDA_FAILED;
        }
        if (CudaFailed(VEXO_LAUNCH_CHECKED(DevideSizeCudaKernel<T>, util::VEXO_GET_BLOCKS(channels), kThreads, 0,
                           channels, count, norm, ids, thrust::raw_pointer_cast(groupSizes.data())),
                __LINE__)) {
            return util::CUDA_FAILED;
        }
        ret = AccumulateScores(pruneParam, ids, groupSizes, norm, thrust::raw_pointer_cast(scores.data()));
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    // The masks are built in scratch, the group masks one after another, and reach the
    // caller's buffers only once every launch and Thrust call has succeeded.
    const size_t groups = static_cast<size_t>(pruneParam.groupNum);
    const bool wholeAxis = pruneParam.groupNum > 1;
    thrust::device_vector<T> groupScratch(size);
    thrust::device_vector<T> wholeScratch(wholeAxis ? size : 0);
    T* const groupBase = thrust::raw_pointer_cast(groupScratch.data());
    std::vector<T*> scratchMasks(groups);
    for (size_t g = 0, offset = 0; g < groups; ++g) {
        scratchMasks[g] = groupBase + offset;
        offset += static_cast<size_t>(pruneParam.groupChannels[g]);
    }
    ret = GenerateMask(pruneParam, scores, groupSizes, scratchMasks);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (wholeAxis) {
        T* const whole = thrust::raw_pointer_cast(wholeScratch.data());
        int offset = 0;
        for (size_t g = 0; g < groups; ++g) {
            const int n = pruneParam.groupChannels[g];
            if (CudaFailed(VEXO_LAUNCH_CHECKED(GenerateFullMaskCudaKernel<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0,
                               n, offset, scratchMasks[g], whole),
                    __LINE__)) {
                return util::CUDA_FAILED;
            }
            offset += n;
        }
    }
    for (size_t g = 0; g < groups; ++g) {
        const size_t bytes = static_cast<size_t>(pruneParam.groupChannels[g]) * sizeof(T);
        if (bytes != 0 &&
            CudaFailed(cudaMemcpy(masks[g], scratchMasks[g], bytes, cudaMemcpyDeviceToDevice), __LINE__)) {
            return util::CUDA_FAILED;
        }
    }
    if (wholeAxis && size != 0 &&
        CudaFailed(cudaMemcpy(masks.back(), thrust::raw_pointer_cast(wholeScratch.data()), size * sizeof(T),
                       cudaMemcpyDeviceToDevice),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int IdentityOutChannel<util::GpuDevice, T>::operator()(PruneParam& pruneParam, std::vector<T*>& source,
    std::vector<T*>& destination) const
{
    const int ret = bcp_detail::CheckIdentityInputs(pruneParam, source, destination);
    if (ret != util::SUCCESS) {
        return ret;
    }
    for (int g = 0; g < pruneParam.groupNum; ++g) {
        const size_t bytes = static_cast<size_t>(pruneParam.groupChannels[static_cast<size_t>(g)]) * sizeof(T);
        if (CudaFailed(cudaMemcpy(destination[static_cast<size_t>(g)], source[static_cast<size_t>(g)], bytes,
                           cudaMemcpyDeviceToDevice),
                __LINE__)) {
            return util::COPY_FAILED;
        }
    }
    if (pruneParam.groupNum > 1) {
        const size_t bytes = static_cast<size_t>(pruneParam.numChannels) * sizeof(T);
        if (CudaFailed(cudaMemcpy(destination.back(), source.back(), bytes, cudaMemcpyDeviceToDevice), __LINE__)) {
            return util::COPY_FAILED;
        }
    }
    return util::SUCCESS;
}

// clang does not carry the visibility of a partial specialisation over to its explicit
// instantiations, so it is repeated here.
#define VEXO_INSTANTIATE_BCP_GPU(T)                                                                           \
    template struct VEXO_EXPORT ComputeRemainOut<util::GpuDevice, T>;                                         \
    template struct VEXO_EXPORT IdentityOutChannel<util::GpuDevice, T>;                                       \
    template __global__ void SquareAndReshapeKernel<T>(int, int, int, const T*, T*);                          \
    template __global__ void SumColumnsCudaKernel<T>(int, int, const T*, T*);                                 \
    template int AccumulateScores<T>(PruneParam&, int*, thrust::device_vector<int>&, T*, T*);                 \
    template int GenerateMask<T>(PruneParam&, thrust::device_vector<T>&, thrust::device_vector<int>&,         \
        std::vector<T*>&);

VEXO_INSTANTIATE_BCP_GPU(float)
VEXO_INSTANTIATE_BCP_GPU(double)

}  // namespace VexoCommon
