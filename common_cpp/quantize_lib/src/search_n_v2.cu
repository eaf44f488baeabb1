#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/reduce.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "cuda_check.h"
#include "quant_math.h"
#include "search_n_v2_cuda.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kThreads = 512;
constexpr int kShifts = 16;

VEXO_HD_INLINE float RoundStep(float v) { return util::RoundHalfAwayF(v); }
VEXO_HD_INLINE double RoundStep(double v) { return util::RoundHalfAway(v); }
VEXO_HD_INLINE float FloorT(float v) { return ::floorf(v); }
VEXO_HD_INLINE double FloorT(double v) { return ::floor(v); }

// The squared shift error of one activation: rounded to a quantization step (the scale
// widened for double data), floored by the factor, clamped to [-bound, bound - 1].
template <typename T>
VEXO_HD_INLINE T ShiftError(T x, float scale, int factor, int bound)
{
    const T r = RoundStep(x / static_cast<T>(scale));
    const T f = static_cast<T>(factor);
    T q = FloorT(r / f);
    if (q < static_cast<T>(-bound)) {
        q = static_cast<T>(-bound);
    } else if (q > static_cast<T>(bound - 1)) {
        q = static_cast<T>(bound - 1);
    }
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
struct NchwChannelOf {
    VexoCommon::NchwShapeInfo shape;
    VEXO_HD_INLINE int operator()(long long i) const { return static_cast<int>((i / shape.hwFactor) % shape.cFactor); }
};

struct NhwcChannelOf {
    VexoCommon::NhwcShapeInfo shape;
    VEXO_HD_INLINE int operator()(long long i) const { return static_cast<int>(i % shape.cFactor); }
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

bool CudaFailed(cudaError_t err, int line)
{
    return CheckCudaError(err, VEXO_SOURCE_PATH, line) != util::SUCCESS;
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
    if (shape.cFactor == 0) {
        VEXO_ERROR("The NchwShapeInfo.cFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.nFactor == 0) {
        VEXO_ERROR("The NchwShapeInfo.nFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.hwFactor == 0) {
        VEXO_ERROR("The NchwShapeInfo.hwFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.channelSize == 0) {
        VEXO_ERROR("The NchwShapeInfo.channelSize should not be 0!");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

int CheckNhwcShapeInfo(NhwcShapeInfo& shape)
{
    if (shape.cFactor == 0) {
        VEXO_ERROR("The NhwcShapeInfo.cFactor should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (shape.channelSize == 0) {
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

// For every shift n = 1..16 and every segment (a channel, or the pooled batch): one launch,
// a device reduction of the block sums, and the sum kept for each row it belongs to. The
// table is only touched once every launch has run, so a failed batch adds nothing.
// launch(segment, factor, bound) returns the launch's error.
template <typename T, typename Launch>
int AccumulateBatch(VexoCommon::SearchnV2InputParam<T>& input, VexoCommon::SearchnV2AlgoParam<T>& algo,
    size_t segments, bool pooled, size_t rows, Launch&& launch, const char* caller)
{
    std::vector<T> sums;
    if (!util::TryFill(sums, rows * kShifts, static_cast<T>(0))) {
        VEXO_ERROR_AS(caller, "no memory for the sums of %zu rows.", rows);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const int blocks = util::VEXO_GET_BLOCKS(input.length);
    const thrust::device_ptr<T> partials = thrust::device_pointer_cast(algo.partials);
    const int bound = static_cast<int>(std::pow(2.0, 15));
    for (int n = 1; n <= kShifts; ++n) {
        const int factor = static_cast<int>(std::pow(2.0, n));
        for (size_t k = 0; k < segments; ++k) {
            if (CudaFailed(launch(static_cast<int>(k), factor, bound), __LINE__)) {
                return util::CUDA_FAILED;
            }
            const T s = thrust::reduce(thrust::device, partials, partials + blocks, static_cast<T>(0));
            if (pooled) {
                for (size_t r = 0; r < rows; ++r) {
                    sums[r * kShifts + static_cast<size_t>(n - 1)] = s;
                }
            } else {
                sums[k * kShifts + static_cast<size_t>(n - 1)] = s;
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
// per shift, else one launch per table row and shift.
template <typename T, typename Shape>
int AccumulatePerChannel(VexoCommon::SearchnV2InputParam<T>& input, VexoCommon::SearchnV2AlgoParam<T>& algo,
    int shapeStatus, const Shape& shape, void (*pooled)(int, const T*, T*, float*, int, int, Shape),
    void (*perChannel)(int, const T*, T*, float*, int, int, int, Shape), const char* caller)
{
    const size_t rows = input.errors.size();
    int ret = shapeStatus;
    if (ret == util::SUCCESS) {
        ret = CheckBatch(input, algo, rows, caller);
    }
    if (ret != util::SUCCESS || input.length == 0) {
        return ret;
    }
    const int count = input.length;
    const int blocks = util::VEXO_GET_BLOCKS(count);
    const Shape s = shape;
    if (algo.broadcast) {
        return AccumulateBatch(input, algo, 1, true, rows, [&](int, int factor, int bound) {
            return VEXO_LAUNCH_CHECKED(pooled, blocks, kThreads, 0, count, input.data, algo.partials, algo.scale,
                factor, bound, s);
        }, caller);
    }
    return AccumulateBatch(input, algo, rows, false, rows, [&](int channel, int factor, int bound) {
        return VEXO_LAUNCH_CHECKED(perChannel, blocks, kThreads, 0, count, input.data, algo.partials, algo.scale,
            channel, factor, bound, s);
    }, caller);
}

}  // namespace

namespace VexoCommon {

template <typename T>
int AccumulateErrorPerChannelNchwCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo,
    NchwShapeInfo& shape)
{
    return AccumulatePerChannel(input, algo, CheckNchwShapeInfo(shape), shape, EvaluateErrorNchwBroadcastKernel<T>,
        EvaluateErrorNchwKernel<T>, __func__);
}

template <typename T>
int AccumulateErrorPerChannelNhwcCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo,
    NhwcShapeInfo& shape)
{
    return AccumulatePerChannel(input, algo, CheckNhwcShapeInfo(shape), shape, EvaluateErrorNhwcBroadcastKernel<T>,
        EvaluateErrorNhwcKernel<T>, __func__);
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
    return AccumulateBatch(input, algo, 1, false, 1, [&](int, int factor, int bound) {
        return VEXO_LAUNCH_CHECKED(EvaluateErrorKernelPerTensor<T>, blocks, kThreads, 0, count, input.data,
            algo.scale, algo.partials, factor, bound);
    }, __func__);
}

#define VEXO_INSTANTIATE_SEARCH_N_V2_CUDA(T)                                                                  \
    template int AccumulateErrorPerChannelNchwCuda<T>(SearchnV2InputParam<T>&, SearchnV2AlgoParam<T>&,      \
        NchwShapeInfo&);                                                                                     \
    template int AccumulateErrorPerChannelNhwcCuda<T>(SearchnV2InputParam<T>&, SearchnV2AlgoParam<T>&,      \
        NhwcShapeInfo&);                                                                                     \
    template int AccumulateErrorPerTensorCuda<T>(SearchnV2InputParam<T>&, SearchnV2AlgoParam<T>&);

VEXO_INSTANTIATE_SEARCH_N_V2_CUDA(float)
VEXO_INSTANTIATE_SEARCH_N_V2_CUDA(double)

}  // namespace VexoCommon
