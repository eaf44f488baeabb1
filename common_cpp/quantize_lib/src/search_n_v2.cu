#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/reduce.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "cuda_check.h"
#include "quant_math.h"
#include "search_n_v2_cuda.h"
#include "search_n_v2_kernels.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kThreads = 512;
constexpr int kShifts = 16;

// Shift searches saturate the floored quotient to [-bound, bound - 1], bound = 2^15.
constexpr int kBoundBits = 15;

// The squared shift error of one activation: rounded to a quantization step (the scale
// widened for double data), floored by the factor, clamped to [-bound, bound - 1].
template <typename T>
VEXO_HD_INLINE T ShiftError(T x, float scale, int factor, int bound)
{
    const T r = util::RoundHalfAwayInT(x / static_cast<T>(scale));
    const T f = static_cast<T>(factor);
    const T q = util::ClampKeepNanLowWins(util::FloorInT(r / f), static_cast<T>(-bound), static_cast<T>(bound - 1));
    const double d = static_cast<double>(f * q - r);
    return static_cast<T>(d * d);
}

// Every thread adds its elements in a register and stores once; after the barrier, which
// every thread reaches, thread 0 adds the block's 512 sums in index order.
template <typename T>
VEXO_DEVICE_INLINE void StoreBlockSum(T* l2Loss, T sum, T* partials)
{
    l2Loss[threadIdx.x] = sum;
    VEXO_SYNC_THREADS();
    if (threadIdx.x == 0) {
        T s = 0;
        for (unsigned int k = 0; k < blockDim.x; ++k) {
            s += l2Loss[k];
        }
        partials[blockIdx.x] = s;
    }
}

// Channel of flat element i in each layout; a whole tensor is channel 0.
//
// Runs(base, valid) and Walk serve the one-pass kernel: a block holds the elements
// [base, base + valid), and the entries of one channel among them are added in index order
// by one thread, the run leader; leader t < Runs(...) takes the t-th channel the block meets.
// Both need positive hwFactor and cFactor, which the shape checks guarantee.
struct NchwChannelOf {
    VexoCommon::NchwShapeInfo shape;
    VEXO_HD_INLINE int operator()(long long i) const { return static_cast<int>((i / shape.hwFactor) % shape.cFactor); }
    // Planes the block meets, at most one leader per channel.
    VEXO_HD_INLINE long long Runs(long long base, int valid) const
    {
        const long long planes = (base + valid - 1) / shape.hwFactor - base / shape.hwFactor + 1;
        return planes < shape.cFactor ? planes : shape.cFactor;
    }
    // Leader t's channel is that of plane base / hwFactor + t; the channel comes back every
    // cFactor planes.
    template <typename T>
    VEXO_DEVICE_INLINE int Walk(long long base, int valid, int leader, const T* l2Loss, T& sum) const
    {
        const long long hw = shape.hwFactor;
        const long long first = base / hw + leader;
        const long long last = (base + valid - 1) / hw;
        for (long long p = first; p <= last; p += shape.cFactor) {
            const long long from = p * hw - base > 0 ? p * hw - base : 0;
            const long long to = (p + 1) * hw - base < valid ? (p + 1) * hw - base : valid;
            for (long long k = from; k < to; ++k) {
                sum += l2Loss[k];
            }
        }
        return static_cast<int>(first % shape.cFactor);
    }
};

struct NhwcChannelOf {
    VexoCommon::NhwcShapeInfo shape;
    VEXO_HD_INLINE int operator()(long long i) const { return static_cast<int>(i % shape.cFactor); }
    VEXO_HD_INLINE long long Runs(long long, int valid) const
    {
        return valid < shape.cFactor ? valid : shape.cFactor;
    }
    // Leader t's channel holds every cFactor-th entry from t.
    template <typename T>
    VEXO_DEVICE_INLINE int Walk(long long base, int valid, int leader, const T* l2Loss, T& sum) const
    {
        for (long long k = leader; k < valid; k += shape.cFactor) {
            sum += l2Loss[k];
        }
        return static_cast<int>((base + leader) % shape.cFactor);
    }
};

struct TensorChannelOf {
    VEXO_HD_INLINE int operator()(long long) const { return 0; }
};

constexpr int kAllChannels = -1;

// The errors of this thread's elements (of channel only, or of all), added in a register.
template <typename T, typename ChannelOf>
VEXO_DEVICE_INLINE T ThreadShiftErrors(int count, const T* data, const float* scale, int only, int factor, int bound,
    ChannelOf channelOf)
{
    T sum = 0;
    for (long long i = util::GridStrideStart(); i < count; i += util::GridStrideStep()) {
        const int c = channelOf(i);
        if (only == kAllChannels || c == only) {
            sum += ShiftError(data[i], scale[c], factor, bound);
        }
    }
    return sum;
}

// One shift factor for the channels [first, first + span) at once, the grid being
// VEXO_GET_BLOCKS(count) (one element per thread): block b writes the error sum of its
// elements of channel first + j to sums[j * gridDim + b]. That is the partial the launch of
// the per-channel kernel for that channel writes, bit for bit: there thread 0 adds the same
// entries in the same order, and the other threads' zeros change no bit of a sum that starts
// at +0 and adds squares. Entries of channels a block does not meet are left alone; the
// caller zeroes them.
template <typename T, typename ChannelOf>
__global__ void ChannelBlockSumsKernel(int count, const T* data, T* sums, const float* scale, int first, int span,
    int factor, int bound, ChannelOf channelOf)
{
    __shared__ T l2Loss[kThreads];
    const long long base = static_cast<long long>(blockIdx.x) * blockDim.x;
    const long long i = base + threadIdx.x;
    T e = 0;
    if (i < count) {
        const int c = channelOf(i);
        // Scales of channels outside the span are not read: the caller may hold fewer.
        if (c >= first && c - first < span) {
            e = ShiftError(data[i], scale[c], factor, bound);
        }
    }
    l2Loss[threadIdx.x] = e;
    VEXO_SYNC_THREADS();
    const int valid = static_cast<int>(count - base < blockDim.x ? count - base : blockDim.x);
    if (threadIdx.x < channelOf.Runs(base, valid)) {
        T sum = 0;
        const int c = channelOf.Walk(base, valid, static_cast<int>(threadIdx.x), l2Loss, sum);
        if (c >= first && c - first < span) {
            sums[static_cast<size_t>(c - first) * gridDim.x + blockIdx.x] = sum;
        }
    }
}

}  // namespace

namespace VexoCommon {

template <typename T>
__global__ void EvaluateErrorNchwBroadcastKernel(int count, const T* data, T* partials, float* scale, int factor,
    int bound, NchwShapeInfo shape)
{
    __shared__ T l2Loss[kThreads];
    StoreBlockSum(l2Loss, ThreadShiftErrors(count, data, scale, kAllChannels, factor, bound, NchwChannelOf{shape}),
        partials);
}

template <typename T>
__global__ void EvaluateErrorNchwKernel(int count, const T* data, T* partials, float* scale, int channel, int factor,
    int bound, NchwShapeInfo shape)
{
    __shared__ T l2Loss[kThreads];
    StoreBlockSum(l2Loss, ThreadShiftErrors(count, data, scale, channel, factor, bound, NchwChannelOf{shape}),
        partials);
}

template <typename T>
__global__ void EvaluateErrorNhwcBroadcastKernel(int count, const T* data, T* partials, float* scale, int factor,
    int bound, NhwcShapeInfo shape)
{
    __shared__ T l2Loss[kThreads];
    StoreBlockSum(l2Loss, ThreadShiftErrors(count, data, scale, kAllChannels, factor, bound, NhwcChannelOf{shape}),
        partials);
}

template <typename T>
__global__ void EvaluateErrorNhwcKernel(int count, const T* data, T* partials, float* scale, int channel, int factor,
    int bound, NhwcShapeInfo shape)
{
    __shared__ T l2Loss[kThreads];
    StoreBlockSum(l2Loss, ThreadShiftErrors(count, data, scale, channel, factor, bound, NhwcChannelOf{shape}),
        partials);
}

// Note the order: scale before partials.
template <typename T>
__global__ void EvaluateErrorKernelPerTensor(int count, const T* data, float* scale, T* partials, int factor, int bound)
{
    __shared__ T l2Loss[kThreads];
    StoreBlockSum(l2Loss, ThreadShiftErrors(count, data, scale, kAllChannels, factor, bound, TensorChannelOf{}),
        partials);
}

int CheckNchwShapeInfo(NchwShapeInfo& shape)
{
    if (shape.cFactor <= 0) {
        VEXO_ERROR("The NchwShapeInfo.cFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.nFactor <= 0) {
        VEXO_ERROR("The NchwShapeInfo.nFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.hwFactor <= 0) {
        VEXO_ERROR("The NchwShapeInfo.hwFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.channelSize <= 0) {
        VEXO_ERROR("The NchwShapeInfo.channelSize should not be 0!");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

int CheckNhwcShapeInfo(NhwcShapeInfo& shape)
{
    if (shape.cFactor <= 0) {
        VEXO_ERROR("The NhwcShapeInfo.cFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.channelSize <= 0) {
        VEXO_ERROR("The NhwcShapeInfo.channelSize should not be 0!");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace VexoCommon

namespace {

// The table rows a batch writes (all of them, or row 0 alone) must hold 16 columns, and the
// device arrays must be there for a batch that has elements.
template <typename T>
int CheckBatch(const VexoCommon::SearchnV2InputParam<T>& input, const VexoCommon::SearchnV2AlgoParam<T>& algo,
    size_t rows, const char* caller)
{
    if (input.length < 0) {
        VEXO_ERROR_AS(caller, "length = %d is negative.", input.length);
        return util::BAD_PARAMETERS;
    }
    if (input.length > 0 && (input.data == nullptr || algo.partials == nullptr || algo.scale == nullptr)) {
        VEXO_ERROR_AS(caller, "data, partials and scale must not be null.");
        return util::BAD_PARAMETERS;
    }
    if (rows == 0) {
        VEXO_ERROR_AS(caller, "the error table has no row.");
        return util::BAD_PARAMETERS;
    }
    for (size_t r = 0; r < rows; ++r) {
        if (input.errors[r].size() < static_cast<size_t>(kShifts)) {
            VEXO_ERROR_AS(caller, "error table row %zu holds %zu columns, it needs %d.", r, input.errors[r].size(),
                kShifts);
            return util::BAD_PARAMETERS;
        }
    }
    return util::SUCCESS;
}

// For every shift n = 1..16: one launch over the batch and a device reduction of its block
// sums, kept for row 0 alone or, pooled, for every row. The table is only touched once every
// launch has run, so a failed batch adds nothing. launch(factor, bound) returns the launch's
// error.
template <typename T, typename Launch>
int AccumulateBatch(VexoCommon::SearchnV2InputParam<T>& input, VexoCommon::SearchnV2AlgoParam<T>& algo, size_t rows,
    Launch&& launch)
{
    T sums[kShifts];
    const int blocks = util::VEXO_GET_BLOCKS(input.length);
    const thrust::device_ptr<T> partials = thrust::device_pointer_cast(algo.partials);
    const int bound = util::PowerOfTwoInt(kBoundBits);
    for (int n = 1; n <= kShifts; ++n) {
        if (CudaFailed(launch(util::PowerOfTwoInt(n), bound), __LINE__)) {
            return util::CUDA_FAILED;
        }
        sums[n - 1] = thrust::reduce(thrust::device, partials, partials + blocks, static_cast<T>(0));
    }
    for (size_t r = 0; r < rows; ++r) {
        for (int c = 0; c < kShifts; ++c) {
            input.errors[r][static_cast<size_t>(c)] += sums[c];
        }
    }
    return util::SUCCESS;
}

// Device scratch of the per-channel block sums, freed on every way out (Thrust may throw).
struct CudaFree {
    void operator()(void* p) const { (void)cudaFree(p); }
};

// Scratch of one pass holds at most this many bytes; a batch whose channels x blocks need more
// takes several passes over the data, each for a run of channels.
constexpr size_t kScratchBytes = size_t{1} << 26;

// Per channel: one launch per shift gives every block's sum of every channel (rather than a
// launch over the whole batch per channel and shift); each channel's block sums are then
// reduced exactly as its own launch's partials would be, so the table gets the same bits.
// Table rows past the channels get +0, as the launch for a channel no element has would give.
template <typename T, typename ChannelOf>
int AccumulateChannels(VexoCommon::SearchnV2InputParam<T>& input, VexoCommon::SearchnV2AlgoParam<T>& algo,
    int channels, ChannelOf channelOf, const char* caller)
{
    const size_t rows = input.errors.size();
    std::vector<T> sums;
    if (!util::TryFill(sums, rows * kShifts, static_cast<T>(0))) {
        VEXO_ERROR_AS(caller, "no memory for the sums of %zu rows.", rows);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const int count = input.length;
    const int blocks = util::VEXO_GET_BLOCKS(count);
    const size_t used = std::min(rows, static_cast<size_t>(channels));
    const size_t fit = kScratchBytes / sizeof(T) / static_cast<size_t>(blocks);
    const size_t span = std::max<size_t>(1, std::min(used, fit));
    // One channel at a time needs no more than the caller's partials.
    std::unique_ptr<T, CudaFree> scratch;
    T* blockSums = algo.partials;
    if (span > 1) {
        void* p = nullptr;
        if (CudaFailed(cudaMalloc(&p, span * static_cast<size_t>(blocks) * sizeof(T)), __LINE__)) {
            return util::CUDA_FAILED;
        }
        scratch.reset(static_cast<T*>(p));
        blockSums = scratch.get();
    }
    const thrust::device_ptr<T> sumsDev = thrust::device_pointer_cast(blockSums);
    const int bound = util::PowerOfTwoInt(kBoundBits);
    void (*kernel)(int, const T*, T*, const float*, int, int, int, int, ChannelOf) =
        ChannelBlockSumsKernel<T, ChannelOf>;
    for (size_t first = 0; first < used; first += span) {
        const size_t n = std::min(span, used - first);
        if (CudaFailed(cudaMemset(blockSums, 0, n * static_cast<size_t>(blocks) * sizeof(T)), __LINE__)) {
            return util::CUDA_FAILED;
        }
        for (int shift = 1; shift <= kShifts; ++shift) {
            const int factor = util::PowerOfTwoInt(shift);
            if (CudaFailed(VEXO_LAUNCH_CHECKED(kernel, blocks, kThreads, 0, count,
                    input.data, blockSums, algo.scale, static_cast<int>(first), static_cast<int>(n), factor, bound,
                    channelOf), __LINE__)) {
                return util::CUDA_FAILED;
            }
            for (size_t j = 0; j < n; ++j) {
                const thrust::device_ptr<T> row = sumsDev + static_cast<std::ptrdiff_t>(j * blocks);
                sums[(first + j) * kShifts + static_cast<size_t>(shift - 1)] =
                    thrust::reduce(thrust::device, row, row + blocks, static_cast<T>(0));
            }
        }
    }
    for (size_t r = 0; r < rows; ++r) {
        for (int c = 0; c < kShifts; ++c) {
            input.errors[r][static_cast<size_t>(c)] += sums[r * kShifts + static_cast<size_t>(c)];
        }
    }
    return util::SUCCESS;
}

// The two per-channel layouts: the shape check first, then with broadcast one pooled launch
// per shift, else the channels' block sums in one pass per shift.
template <typename T, typename Shape, typename ChannelOf>
int AccumulatePerChannel(VexoCommon::SearchnV2InputParam<T>& input, VexoCommon::SearchnV2AlgoParam<T>& algo,
    int shapeStatus, const Shape& shape, void (*pooled)(int, const T*, T*, float*, int, int, Shape),
    ChannelOf channelOf, const char* caller)
{
    const size_t rows = input.errors.size();
    int ret = shapeStatus;
    if (ret == util::SUCCESS) {
        ret = CheckBatch(input, algo, rows, caller);
    }
    // Without broadcast every channel has a row of its own: fewer rows would drop the sums
    // of the channels past them.
    if (ret == util::SUCCESS && !algo.broadcast && rows < static_cast<size_t>(shape.cFactor)) {
        VEXO_ERROR_AS(caller, "error table has %zu rows, %d are needed.", rows, shape.cFactor);
        ret = util::BAD_PARAMETERS;
    }
    if (ret != util::SUCCESS || input.length == 0) {
        return ret;
    }
    const int count = input.length;
    const int blocks = util::VEXO_GET_BLOCKS(count);
    const Shape s = shape;
    if (algo.broadcast) {
        return AccumulateBatch(input, algo, rows, [&](int factor, int bound) {
            return VEXO_LAUNCH_CHECKED(pooled, blocks, kThreads, 0, count, input.data, algo.partials, algo.scale,
                factor, bound, s);
        });
    }
    return AccumulateChannels(input, algo, shape.cFactor, channelOf, caller);
}

}  // namespace

namespace VexoCommon {

template <typename T>
int AccumulateErrorPerChannelNchwCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo,
    NchwShapeInfo& shape)
{
    return AccumulatePerChannel(input, algo, CheckNchwShapeInfo(shape), shape, EvaluateErrorNchwBroadcastKernel<T>,
        NchwChannelOf{shape}, __func__);
}

template <typename T>
int AccumulateErrorPerChannelNhwcCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo,
    NhwcShapeInfo& shape)
{
    return AccumulatePerChannel(input, algo, CheckNhwcShapeInfo(shape), shape, EvaluateErrorNhwcBroadcastKernel<T>,
        NhwcChannelOf{shape}, __func__);
}

template <typename T>
int AccumulateErrorPerTensorCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo)
{
    const int ret = CheckBatch(input, algo, input.errors.empty() ? 0 : 1, __func__);
    if (ret != util::SUCCESS || input.length == 0) {
        return ret;
    }
    const int count = input.length;
    const int blocks = util::VEXO_GET_BLOCKS(count);
    return AccumulateBatch(input, algo, 1, [&](int factor, int bound) {
        return VEXO_LAUNCH_CHECKED(EvaluateErrorKernelPerTensor<T>, blocks, kThreads, 0, count, input.data,
            algo.scale, algo.partials, factor, bound);
    });
}

#define VEXO_INSTANTIATE_SEARCH_N_V2_CUDA(T)                                                                  \
    template int AccumulateErrorPerChannelNchwCuda<T>(SearchnV2InputParam<T>&, SearchnV2AlgoParam<T>&,      \
        NchwShapeInfo&);                                                                                     \
    template int AccumulateErrorPerChannelNhwcCuda<T>(SearchnV2InputParam<T>&, SearchnV2AlgoParam<T>&,      \
        NhwcShapeInfo&);                                                                                     \
    template int AccumulateErrorPerTensorCuda<T>(SearchnV2InputParam<T>&, SearchnV2AlgoParam<T>&);             \
    template __global__ void EvaluateErrorNchwBroadcastKernel<T>(int, const T*, T*, float*, int, int,        \
        NchwShapeInfo);                                                                                      \
    template __global__ void EvaluateErrorNchwKernel<T>(int, const T*, T*, float*, int, int, int, NchwShapeInfo); \
    template __global__ void EvaluateErrorNhwcBroadcastKernel<T>(int, const T*, T*, float*, int, int,        \
        NhwcShapeInfo);                                                                                      \
    template __global__ void EvaluateErrorNhwcKernel<T>(int, const T*, T*, float*, int, int, int, NhwcShapeInfo); \
    template __global__ void EvaluateErrorKernelPerTensor<T>(int, const T*, float*, T*, int, int);

VEXO_INSTANTIATE_SEARCH_N_V2_CUDA(float)
VEXO_INSTANTIATE_SEARCH_N_V2_CUDA(double)

}  // namespace VexoCommon
