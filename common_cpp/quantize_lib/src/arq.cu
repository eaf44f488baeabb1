#include "vexo_cuda.h"

#include <thrust/copy.h>
#include <thrust/device_ptr.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/extrema.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <new>

#include "arq_cuda.h"
#include "cuda_check.h"
#include "quant_math.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {
namespace {

constexpr unsigned int kThreads = util::VEXO_CUDA_NUM_THREADS;
// The device adds this to every divisor so that a zero range cannot divide by zero; it is
// why GPU scales differ from CPU scales in the last bits.
constexpr double kEps = 1.0e-6;
constexpr float kEpsF = 1.0e-6f;

// Magnitude "in T".
VEXO_HD_INLINE float AbsT(float x) { return ::fabsf(x); }
VEXO_HD_INLINE double AbsT(double x) { return ::fabs(x); }

}  // namespace

template <typename T>
__global__ void CalculateScaleOffset(const T* lowest, const T* highest, float* scale, int* offset,
    util::QuantGrid grid, bool withOffset)
{
    const T min = *lowest;
    const T max = *highest;
    const double half = grid.half;
    float s;
    int o = 0;
    if (withOffset) {
        const T maxP = max < 0 ? static_cast<T>(0) : max;
        const T minP = min > 0 ? static_cast<T>(0) : min;
        const T d = maxP - minP;
        if (AbsT(d) < FLT_EPSILON) {
            s = 1.0f;
        } else {
            s = static_cast<float>(static_cast<double>(d) / (grid.levels - 1.0 + kEps));
        }
        const T q = util::RoundHalfAwayInT(-minP / static_cast<T>(s));
        o = util::SaturateToInt(static_cast<double>(q) - half);
    } else if (max > AbsT(min)) {
        s = static_cast<float>(static_cast<double>(AbsT(max)) / (half - 1.0 + kEps));
    } else {
        s = static_cast<float>(static_cast<double>(AbsT(min)) / (half + kEps));
    }
    // All 16 threads store the same two values.
    *scale = s;
    *offset = o;
}

template <typename T>
__global__ void WtsCalibrationKernelPerChannel(const T* data, int length, float* scale, int* offset,
    util::QuantGrid grid, int channelSize, util::WeightFormat format)
{
    const int c = static_cast<int>(blockIdx.x);
    scale[c] = 0.0f;
    offset[c] = 0;
    // The first element of largest magnitude; a later tie does not replace it.
    float v = 0.0f;
    if (format == util::CO_CI_KH_KW) {
        for (int i = c * channelSize; i < (c + 1) * channelSize; ++i) {
            if (AbsT(static_cast<T>(v)) < AbsT(data[i])) {
                v = static_cast<float>(data[i]);
            }
        }
    } else {
        for (int i = c; i < length; i += static_cast<int>(gridDim.x)) {
            if (AbsT(static_cast<T>(v)) < AbsT(data[i])) {
                v = static_cast<float>(data[i]);
            }
        }
    }
    const double half = grid.half;
    float s = static_cast<float>(static_cast<double>(::fabsf(v)) / ((v < 0 ? half : half - 1.0) + kEps));
    if (s < kEpsF) {
        s = 1.0f;
    }
    scale[c] = s;
}

template <typename T>
__global__ void WtsFakeQuantKernelPerTensor(int n, T* data, util::QuantGrid grid, float* scale, int* offset)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) {
        const int code = util::QuantizeCodeInT(data[i], scale[0], offset[0], grid.qmin, grid.qmax);
        data[i] = util::DequantizeCode<T>(code, scale[0], offset[0]);
    }
}

template <typename T>
__global__ void WtsFakeQuantKernelPerChannel(T* data, float* scale, int* offset, util::QuantGrid grid,
    int channelSize, util::WeightFormat format)
{
    if (format != util::CO_CI_KH_KW) {
        return;
    }
    const int c = static_cast<int>(blockIdx.x);
    for (int i = c * channelSize; i < (c + 1) * channelSize; ++i) {
        const int code = util::QuantizeCodeInT(data[i], scale[c], offset[c], grid.qmin, grid.qmax);
        data[i] = util::DequantizeCode<T>(code, scale[c], offset[c]);
    }
}

template <typename T>
__global__ void WeightQuantRealCudaKernel(T* data, char* out, float* scale, int* offset, util::QuantGrid grid,
    int channelSize, int length)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < length) {
        const int c = i / channelSize;
        const int code = util::QuantizeCodeInT(data[i], scale[c], offset[c], grid.qmin, grid.qmax);
        out[i] = static_cast<char>(static_cast<unsigned char>(code & 0xFF));
    }
}

template <typename T>
__global__ void QatWtsFakeQuantCudaKernelPerTensor(int n, T* data, util::QuantGrid grid, T* lowest, T* highest)
{
    const T max = *highest;
    const T min = *lowest;
    const double half = grid.half;
    const double sd = AbsT(max) > AbsT(min) ? static_cast<double>(AbsT(max)) / (half - 1.0)
                                            : static_cast<double>(AbsT(min)) / half;
    const T s = static_cast<T>(sd + kEps);
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        data[i] = s * util::RoundHalfAwayInT(data[i] / s);
    }
}

template <typename T>
__global__ void QatWtsFakeQuantKernelCoCiKhKw(T* data, util::QuantGrid grid, int channelSize)
{
    const int c = static_cast<int>(blockIdx.x);
    T v = 0;
    for (int i = c * channelSize; i < (c + 1) * channelSize; ++i) {
        if (AbsT(v) < AbsT(data[i])) {
            v = data[i];
        }
    }
    const double half = grid.half;
    const T s = static_cast<T>(static_cast<double>(AbsT(v)) / (v < 0 ? half : half - 1.0) + kEps);
    for (int i = c * channelSize; i < (c + 1) * channelSize; ++i) {
        data[i] = s * util::RoundHalfAwayInT(data[i] / s);
    }
}

template <typename T>
__global__ void QatWtsFakeQuantKernelKhKwCiCo(T* data, unsigned int length, float* scale, int* offset,
    util::QuantGrid grid)
{
    const unsigned int c = blockIdx.x;
    const float s = scale[c];
    const int o = offset[c];
    // 64-bit index: the unsigned stride would wrap past 2^32 - 1 and never end.
    for (unsigned long long i = c; i < length; i += gridDim.x) {
        data[i] = util::DequantizeCode<T>(util::QuantizeCodeInT(data[i], s, o, grid.qmin, grid.qmax), s, o);
    }
}

namespace {

// Checks the host-array entries add to CheckArqQuantParams: the arrays they write through,
// and a count the device's int indices can reach.
int CheckGpuArrays(const char* name, unsigned int length, const util::FloatData& scale, const util::IntData& offset,
    bool needOut, const char* out)
{
    if (scale.data == nullptr || offset.data == nullptr || (needOut && out == nullptr)) {
        VEXO_ERROR_AS(name, "Empty pointer: scale.data, offset.data and the output must not be null.");
        return util::BAD_PARAMETERS;
    }
    if (length > static_cast<unsigned int>(INT_MAX)) {
        VEXO_ERROR_AS(name, "input data length = %u exceeds the device index range.", length);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Frees the device buffers of a host-array entry on every way out, exceptions included.
template <typename T>
struct DeviceBuffers {
    T* data = nullptr;
    char* out = nullptr;
    float* scale = nullptr;
    int* offset = nullptr;
    ~DeviceBuffers() { FreeGpuMemory(data, out, scale, offset); }
};

// Host scratch of C per-channel values (non-throwing; null when out of memory).
template <typename V>
std::unique_ptr<V[]> HostArray(unsigned int count)
{
    return std::unique_ptr<V[]>(new (std::nothrow) V[count]);
}

// Repairs every scale of a host array; the first failure is reported under name.
int RepairScales(float* scales, unsigned int count, const char* name, const char* message)
{
    for (unsigned int c = 0; c < count; ++c) {
        const int ret = util::ProcessScale(scales[c]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS(name, "%s", message);
            return ret;
        }
    }
    return util::SUCCESS;
}

}  // namespace

template <typename T>
void FreeGpuMemory(T* data, char* out, float* scale, int* offset)
{
    if (data != nullptr) {
        (void)cudaFree(data);
    }
    if (out != nullptr) {
        (void)cudaFree(out);
    }
    if (scale != nullptr) {
        (void)cudaFree(scale);
    }
    if (offset != nullptr) {
        (void)cudaFree(offset);
    }
}

template <typename T>
int WtsArqCalibrationCudaKernel(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, util::WeightFormat format)
{
    const unsigned int channels = scale.length;
    if (channels == 0) {
        // Would divide by zero below; the process must not die of a caller's slip.
        VEXO_ERROR_AS("WtsArqCalibrationCudaKernel", "scale.length = 0.");
        return util::ZERO_DIVISOR;
    }
    const unsigned int chunk = length / channels;
    const util::QuantGrid grid = util::MakeQuantGrid(param.numBits);
    cudaError_t launched = cudaSuccess;
    if (channels == 1) {
        const thrust::device_ptr<const T> first = thrust::device_pointer_cast(data);
        const auto extremes = thrust::minmax_element(thrust::device, first, first + chunk);
        launched = VEXO_LAUNCH_CHECKED(CalculateScaleOffset<T>, 1, 16, 0, extremes.first.get(),
            extremes.second.get(), scale.data, offset.data, grid, param.withOffset);
    } else {
        launched = VEXO_LAUNCH_CHECKED(WtsCalibrationKernelPerChannel<T>, channels, 1, 0, data,
            static_cast<int>(length), scale.data, offset.data, grid, static_cast<int>(chunk), format);
    }
    // A refused launch leaves whatever the caller's scale buffer held; it is no result.
    if (CudaFailed(launched, __LINE__)) {
        return util::CUDA_FAILED;
    }
    std::unique_ptr<float[]> host = HostArray<float>(channels);
    if (host == nullptr) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const size_t bytes = static_cast<size_t>(channels) * sizeof(float);
    if (CudaFailed(cudaMemcpy(host.get(), scale.data, bytes, cudaMemcpyDeviceToHost), __LINE__)) {
        return util::CUDA_FAILED;
    }
    const int ret = RepairScales(host.get(), channels, "WtsArqCalibrationCudaKernel",
        "WtsArqCalibrationCudaKernel scale is illegal.");
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (CudaFailed(cudaMemcpy(scale.data, host.get(), bytes, cudaMemcpyHostToDevice), __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int ArqQuantRetrainGPUInternel(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset, util::WeightFormat format)
{
    const unsigned int channels = scale.length;
    if (channels == 0) {
        VEXO_ERROR_AS("ArqQuantRetrainGPUInternel", "scale.length = 0.");
        return util::ZERO_DIVISOR;
    }
    const unsigned int chunk = length / channels;
    const util::QuantGrid grid = util::MakeQuantGrid(param.numBits);
    cudaError_t launched = cudaSuccess;
    if (channels == 1) {
        const thrust::device_ptr<T> first = thrust::device_pointer_cast(data);
        const auto extremes = thrust::minmax_element(thrust::device, first, first + chunk);
        // The kernel rewrites the very array the extremes were found in; threads that read
        // them through pointers into it could see already quantized values. They are copied
        // aside before the launch.
        thrust::device_vector<T> bounds(2);
        thrust::copy(thrust::device, extremes.first, extremes.first + 1, bounds.begin());
        thrust::copy(thrust::device, extremes.second, extremes.second + 1, bounds.begin() + 1);
        T* lowest = thrust::raw_pointer_cast(bounds.data());
        launched = VEXO_LAUNCH_CHECKED(QatWtsFakeQuantCudaKernelPerTensor<T>, util::BlocksFor(length), kThreads, 0,
            static_cast<int>(length), data, grid, lowest, lowest + 1);
    } else if (format == util::CO_CI_KH_KW) {
        launched = VEXO_LAUNCH_CHECKED(QatWtsFakeQuantKernelCoCiKhKw<T>, channels, 1, 0, data, grid,
            static_cast<int>(chunk));
    } else {
        launched = VEXO_LAUNCH_CHECKED(QatWtsFakeQuantKernelKhKwCiCo<T>, channels, 1, 0, data, length, scale.data,
            offset.data, grid);
    }
    // Weights that were never quantized must not pass for quantized ones.
    return CudaFailed(launched, __LINE__) ? util::CUDA_FAILED : util::SUCCESS;
}

template <typename T>
int ArqQuantRetrainGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale, util::IntData offset)
{
    return ArqQuantRetrainGPUInternel(data, length, param, scale, offset, util::CO_CI_KH_KW);
}

template <typename T>
int ArqQuantKernelGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale, util::IntData offset)
{
    static const char* const kName = "ArqQuantKernelGPU";
    int ret = CheckArqQuantParams(data, length, param, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_NO_NL("CheckArqQuantParams failed.");
        return ret;
    }
    ret = CheckGpuArrays(kName, length, scale, offset, false, nullptr);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const unsigned int channels = scale.length;
    const unsigned int chunk = length / channels;
    const util::QuantGrid grid = util::MakeQuantGrid(param.numBits);
    const size_t dataBytes = static_cast<size_t>(length) * sizeof(T);
    std::unique_ptr<float[]> hostScale = HostArray<float>(channels);
    std::unique_ptr<int[]> hostOffset = HostArray<int>(channels);
    if (hostScale == nullptr || hostOffset == nullptr) {
        VEXO_ERROR_AS(kName, "Allocating %u host scales and offsets failed.", channels);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    DeviceBuffers<T> dev;
    if (CudaFailed(cudaMalloc(&dev.data, dataBytes), __LINE__) ||
        CudaFailed(cudaMemcpy(dev.data, data, dataBytes, cudaMemcpyHostToDevice), __LINE__) ||
        CudaFailed(cudaMalloc(&dev.scale, channels * sizeof(float)), __LINE__) ||
        CudaFailed(cudaMalloc(&dev.offset, channels * sizeof(int)), __LINE__)) {
        return util::CUDA_FAILED;
    }
    if (channels == 1) {
        const thrust::device_ptr<T> first = thrust::device_pointer_cast(dev.data);
        const auto extremes = thrust::minmax_element(thrust::device, first, first + length);
        if (CudaFailed(VEXO_LAUNCH_CHECKED(CalculateScaleOffset<T>, 1, 16, 0, extremes.first.get(),
                           extremes.second.get(), dev.scale, dev.offset, grid, param.withOffset),
                __LINE__) ||
            CudaFailed(VEXO_LAUNCH_CHECKED(WtsFakeQuantKernelPerTensor<T>, util::BlocksFor(length), kThreads, 0,
                           static_cast<int>(length), dev.data, grid, dev.scale, dev.offset),
                __LINE__)) {
            return util::CUDA_FAILED;
        }
    } else {
        // Per channel the device calibrates symmetrically whatever withOffset says.
        if (CudaFailed(VEXO_LAUNCH_CHECKED(WtsCalibrationKernelPerChannel<T>, channels, 1, 0, dev.data,
                           static_cast<int>(length), dev.scale, dev.offset, grid, static_cast<int>(chunk),
                           util::CO_CI_KH_KW),
                __LINE__) ||
            CudaFailed(VEXO_LAUNCH_CHECKED(WtsFakeQuantKernelPerChannel<T>, channels, 1, 0, dev.data, dev.scale,
                           dev.offset, grid, static_cast<int>(chunk), util::CO_CI_KH_KW),
                __LINE__)) {
            return util::CUDA_FAILED;
        }
    }
    if (CudaFailed(cudaMemcpy(hostScale.get(), dev.scale, channels * sizeof(float), cudaMemcpyDeviceToHost),
            __LINE__) ||
        CudaFailed(cudaMemcpy(hostOffset.get(), dev.offset, channels * sizeof(int), cudaMemcpyDeviceToHost),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    // The data were quantized with the scales as the device made them; only the returned
    // scales are repaired. An illegal one leaves every caller's array as it was.
    ret = RepairScales(hostScale.get(), channels, kName, "ArqQuantGPU scale is illegal.");
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (CudaFailed(cudaMemcpy(data, dev.data, dataBytes, cudaMemcpyDeviceToHost), __LINE__)) {
        return util::CUDA_FAILED;
    }
    std::copy(hostScale.get(), hostScale.get() + channels, scale.data);
    std::copy(hostOffset.get(), hostOffset.get() + channels, offset.data);
    return util::SUCCESS;
}

template <typename T>
int ArqQuantGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale, util::IntData offset)
{
    return ArqQuantKernelGPU(data, length, param, scale, offset);
}

template <typename T>
int ArqQuantRealKernelGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset, char* out)
{
    static const char* const kName = "ArqQuantRealKernelGPU";
    int ret = CheckArqQuantParams(data, length, param, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_NO_NL("CheckArqQuantParams failed.");
        return ret;
    }
    ret = CheckGpuArrays(kName, length, scale, offset, true, out);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const unsigned int channels = scale.length;
    // The caller's scales are repaired in place, but only once the codes are out too.
    std::unique_ptr<float[]> repaired = HostArray<float>(channels);
    if (repaired == nullptr) {
        VEXO_ERROR_AS(kName, "Allocating %u host scales failed.", channels);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    std::copy(scale.data, scale.data + channels, repaired.get());
    ret = RepairScales(repaired.get(), channels, kName, "ArqQuantRealGPU scale is illegal");
    if (ret != util::SUCCESS) {
        return ret;
    }
    const unsigned int chunk = length / channels;
    const size_t dataBytes = static_cast<size_t>(length) * sizeof(T);
    DeviceBuffers<T> dev;
    if (CudaFailed(cudaMalloc(&dev.data, dataBytes), __LINE__) ||
        CudaFailed(cudaMemcpy(dev.data, data, dataBytes, cudaMemcpyHostToDevice), __LINE__) ||
        CudaFailed(cudaMalloc(&dev.out, length), __LINE__) ||
        CudaFailed(cudaMalloc(&dev.scale, channels * sizeof(float)), __LINE__) ||
        CudaFailed(cudaMemcpy(dev.scale, repaired.get(), channels * sizeof(float), cudaMemcpyHostToDevice),
            __LINE__) ||
        CudaFailed(cudaMalloc(&dev.offset, channels * sizeof(int)), __LINE__) ||
        CudaFailed(cudaMemcpy(dev.offset, offset.data, channels * sizeof(int), cudaMemcpyHostToDevice), __LINE__)) {
        return util::CUDA_FAILED;
    }
    // Unchecked, a refused launch would hand out whatever the output buffer held.
    if (CudaFailed(VEXO_LAUNCH_CHECKED(WeightQuantRealCudaKernel<T>, util::BlocksFor(length), kThreads, 0, dev.data,
                       dev.out, dev.scale, dev.offset, util::MakeQuantGrid(param.numBits), static_cast<int>(chunk),
                       static_cast<int>(length)),
            __LINE__) ||
        CudaFailed(cudaMemcpy(out, dev.out, length, cudaMemcpyDeviceToHost), __LINE__)) {
        return util::CUDA_FAILED;
    }
    std::copy(repaired.get(), repaired.get() + channels, scale.data);
    return util::SUCCESS;
}

template <typename T>
int ArqQuantRealGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale, util::IntData offset,
    char* out)
{
    return ArqQuantRealKernelGPU(data, length, param, scale, offset, out);
}

#define VEXO_INSTANTIATE_ARQ_GPU(T)                                                                             \
    template int ArqQuantGPU<T>(T*, unsigned int, ArqParam, util::FloatData, util::IntData);                    \
    template int ArqQuantKernelGPU<T>(T*, unsigned int, ArqParam, util::FloatData, util::IntData);              \
    template int ArqQuantRealGPU<T>(T*, unsigned int, ArqParam, util::FloatData, util::IntData, char*);         \
    template int ArqQuantRealKernelGPU<T>(T*, unsigned int, ArqParam, util::FloatData, util::IntData, char*);   \
    template int WtsArqCalibrationCudaKernel<T>(const T*, unsigned int, const ArqParam&, const util::FloatData&, \
        const util::IntData&, util::WeightFormat);                                                              \
    template int ArqQuantRetrainGPU<T>(T*, unsigned int, ArqParam, util::FloatData, util::IntData);             \
    template int ArqQuantRetrainGPUInternel<T>(T*, unsigned int, ArqParam, util::FloatData, util::IntData,      \
        util::WeightFormat);                                                                                    \
    template void FreeGpuMemory<T>(T*, char*, float*, int*);

VEXO_INSTANTIATE_ARQ_GPU(float)
VEXO_INSTANTIATE_ARQ_GPU(double)

}  // namespace VexoCommon

int ArqQuantDoublePythonGPU(double* data, unsigned int length, VexoCommon::ArqParam param, util::FloatData scale,
    util::IntData offset)
{
    return VexoCommon::CatchDeviceFailure("ArqQuantDoublePythonGPU",
        [&] { return VexoCommon::ArqQuantKernelGPU<double>(data, length, param, scale, offset); });
}

int QuantRealDoublePythonGPU(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
    unsigned int numBits, char* out)
{
    const VexoCommon::ArqParam param{numBits, scale.length > 1, false};
    return VexoCommon::CatchDeviceFailure("QuantRealDoublePythonGPU",
        [&] { return VexoCommon::ArqQuantRealKernelGPU<double>(data, length, param, scale, offset, out); });
}
