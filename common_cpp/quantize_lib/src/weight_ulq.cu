#include "vexo_cuda.h"

#include "cuda_check.h"
#include "quant_math.h"
#include "vexo_report.h"
#include "vexo_status.h"
#include "weight_ulq_cuda.h"

namespace {

constexpr float kTinyScale = 1.0e-6f;

// The weight scale as the device uses it: 1e-6 added when its magnitude is below 1e-6
// (the CPU tests the signed value), then inverted when the arrays hold reciprocals.
VEXO_HD_INLINE float PrepareScale(float s, bool reciprocal)
{
    if (::fabsf(s) < kTinyScale) {
        s = s + kTinyScale;
    }
    return reciprocal ? 1.0f / s : s;
}

VEXO_HD_INLINE float ClipAndQuant(float x, float s, float qmin, float qmax)
{
    return s * util::ClampKeepNanLowWins(util::RoundHalfAwayF(x / s), qmin, qmax);
}

}  // namespace

__global__ void ProcessScaleCuda(const float* src, float* dst, int* offset, int n, bool reciprocal)
{
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        float s = ::fabsf(src[i]);
        if (s < kTinyScale) {
            s = s + kTinyScale;
        }
        dst[i] = reciprocal ? 1.0f / s : s;
        offset[i] = 0;
    }
}

// half is int(2^(numBits - 1)) of the signed width, worked out once on the host.
template <typename T>
__global__ void ScaleArqInitKernel(int n, const T* data, T* channelMax, T* channelMin,
    VexoCommon::WeightUlqParam param, int half)
{
    const unsigned int c = blockIdx.x;
    T hi = static_cast<T>(0);
    T lo = static_cast<T>(0);
    for (long long i = c; i < n; i += gridDim.x) {
        if (data[i] > hi) {
            hi = data[i];
        }
        if (data[i] < lo) {
            lo = data[i];
        }
    }
    channelMax[c] = hi;
    channelMin[c] = lo;
    if (half < 2) {
        return;
    }
    // The negative side spans 2^(n-1) codes, the positive one 2^(n-1) - 1.
    T s = -lo > hi ? -lo / static_cast<float>(half) : hi / static_cast<float>(half - 1);
    if (s < kTinyScale) {
        s = static_cast<T>(1);
    }
    param.scale[c] = param.reciprocal ? 1.0f / s : s;
}

template <typename T>
__global__ void ClipAndQuantCudaPerTensor(const T* in, int n, T* out, const float* scale, util::QuantGrid grid,
    bool reciprocal)
{
    const float s = PrepareScale(scale[0], reciprocal);
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        out[i] = ClipAndQuant(in[i], s, grid.qminF, grid.qmaxF);
    }
}

template <typename T>
__global__ void ClipAndQuantCuda(VexoCommon::Input<T> input, T* out, const float* scale, util::QuantGrid grid,
    bool reciprocal)
{
    const unsigned int c = blockIdx.x;
    const float s = PrepareScale(scale[c], reciprocal);
    for (long long i = c; i < input.length; i += gridDim.x) {
        out[i] = ClipAndQuant(input.data[i], s, grid.qminF, grid.qmaxF);
    }
}

namespace VexoCommon {

void ProcessScaleCudaHost(const float* src, float* dst, int* offset, int n, bool reciprocal)
{
    if (n <= 0) {
        return;
    }
    (void)CudaFailed(VEXO_LAUNCH_CHECKED(ProcessScaleCuda, util::VEXO_GET_BLOCKS(n), util::VEXO_CUDA_NUM_THREADS,
                         0, src, dst, offset, n, reciprocal),
        __LINE__);
}

template <typename T>
int ScaleArqInitCudaHost(int n, const T* data, T* channelMax, T* channelMin, WeightUlqParam param)
{
    if (param.channels <= 0) {
        VEXO_ERROR("channels = %d, it should be greater than 0.", param.channels);
        return util::BAD_PARAMETERS;
    }
    if (CudaFailed(VEXO_LAUNCH_CHECKED(ScaleArqInitKernel<T>, param.channels, 1, 0, n, data, channelMax,
                       channelMin, param, util::GridHalfInt(param.numBits)),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int WtsFakeQuantCudaHost(Input<T> input, T* out, const float* scale, int numBits, bool reciprocal)
{
    if (input.channels <= 0) {
        VEXO_ERROR("channels = %d, it should be greater than 0.", input.channels);
        return util::BAD_PARAMETERS;
    }
    if (input.length <= 0) {
        return util::SUCCESS;
    }
    // The width is taken as unsigned, as the CPU twin takes it.
    const util::QuantGrid grid = util::MakeQuantGrid(static_cast<unsigned int>(numBits));
    const cudaError_t err = input.channels == 1
        ? VEXO_LAUNCH_CHECKED(ClipAndQuantCudaPerTensor<T>, util::VEXO_GET_BLOCKS(input.length),
              util::VEXO_CUDA_NUM_THREADS, 0, input.data, input.length, out, scale, grid, reciprocal)
        : VEXO_LAUNCH_CHECKED(ClipAndQuantCuda<T>, input.channels, 1, 0, input, out, scale, grid, reciprocal);
    return CudaFailed(err, __LINE__) ? util::CUDA_FAILED : util::SUCCESS;
}

template int ScaleArqInitCudaHost<float>(int, const float*, float*, float*, WeightUlqParam);
template int WtsFakeQuantCudaHost<float>(Input<float>, float*, const float*, int, bool);

}  // namespace VexoCommon
