#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/transform_reduce.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <exception>

#include "cast.h"
#include "cuda_check.h"
#include "device_array.h"
#include "dmq_balance_cuda.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {

__global__ void GetScalePerChannelCudaKernel(const float* data, unsigned int channelNum, unsigned int channelSize,
    float* scale)
{
    const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
    for (unsigned long long c = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
         c < channelNum; c += stride) {
        // Kept in a register from 0 instead of re-reading scale[c]; the stored value is
        // written once. Not "v > m": a NaN element replaces the running maximum and the
        // next element replaces the NaN.
        float m = 0.0f;
        const unsigned long long begin = c * channelSize;
        for (unsigned long long i = begin; i < begin + channelSize; ++i) {
            const float v = ::fabsf(data[i]);
            if (!(m > v)) {
                m = v;
            }
        }
        scale[c] = m;
    }
}

__global__ void GetBalanceFactorCudaKernel(float* actScale, float* wtsScale, unsigned int channelNum,
    float migrationStrength, float* balanceFactor)
{
    const float wtsPower = 1.0f - migrationStrength;
    const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
    for (unsigned long long c = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
         c < channelNum; c += stride) {
        if (actScale[c] < FLT_EPSILON || wtsScale[c] < FLT_EPSILON) {
            balanceFactor[c] = 0.0f;
        } else {
            balanceFactor[c] = ::powf(actScale[c], migrationStrength) / ::powf(wtsScale[c], wtsPower);
        }
    }
}

// Launched as one thread. The two maxima are taken over the factors as the factor kernel
// left them, and every channel may be rewritten afterwards; with more than one thread a
// channel could be repaired before another thread has read it. One thread also makes the
// comparisons those of one sequential pass of ProcessZeroChannel.
__global__ void ProcessZeroScaleCudaKernel(float* actScale, float* wtsScale, unsigned int channelNum,
    float* balanceFactor)
{
    if (blockIdx.x != 0 || threadIdx.x != 0) {
        return;
    }
    float a = 0.0f;
    float b = 0.0f;
    for (unsigned int i = 0; i < channelNum; ++i) {
        const float f = balanceFactor[i];
        // Zero channels (factor 0) and NaN factors take no part.
        if (!(f >= FLT_EPSILON)) {
            continue;
        }
        const float balancedAct = actScale[i] / f;
        if (!(a > balancedAct)) {
            a = balancedAct;
        }
        const float balancedWts = f * wtsScale[i];
        if (!(b > balancedWts)) {
            b = balancedWts;
        }
    }
    if (a < FLT_EPSILON || b < FLT_EPSILON) {
        for (unsigned int i = 0; i < channelNum; ++i) {
            balanceFactor[i] = 1.0f;
        }
        return;
    }
    for (unsigned int i = 0; i < channelNum; ++i) {
        if (actScale[i] < FLT_EPSILON) {
            balanceFactor[i] = wtsScale[i] < FLT_EPSILON ? 1.0f : b / wtsScale[i];
        } else if (wtsScale[i] < FLT_EPSILON) {
            balanceFactor[i] = actScale[i] / a;
        }
    }
}

// Widens float16 bit patterns exactly, with the helper the CPU cast uses.
__global__ void WidenHalfCudaKernel(const unsigned short* in, float* out, int n)
{
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        const unsigned int bits = util::HalfBitsToFloatBits(in[i]);
        float f;
        ::memcpy(&f, &bits, sizeof(f));
        out[i] = f;
    }
}

namespace {

constexpr unsigned int kSomeBelowEpsilon = 1u;
constexpr unsigned int kSomeAtOrAboveEpsilon = 2u;

// The sides of FLT_EPSILON that the channel maxima lie on. "The smallest is below" and "the
// largest is below" come from one reduction whose result does not depend on the order of
// the channels, also when a maximum is NaN (counted as not below).
struct EpsilonSide {
    VEXO_HD unsigned int operator()(float x) const
    {
        return x < FLT_EPSILON ? kSomeBelowEpsilon : kSomeAtOrAboveEpsilon;
    }
};

unsigned int EpsilonSides(const float* scale, unsigned int channelNum)
{
    const thrust::device_ptr<const float> first = thrust::device_pointer_cast(scale);
    return thrust::transform_reduce(thrust::device, first, first + channelNum, EpsilonSide(), 0u,
        thrust::bit_or<unsigned int>());
}

using DeviceFloats = util::DeviceArray<float>;

void FillOnes(float* balanceFactor, unsigned int channelNum)
{
    const thrust::device_ptr<float> first = thrust::device_pointer_cast(balanceFactor);
    thrust::fill(thrust::device, first, first + channelNum, 1.0f);
}

}  // namespace

int DMQBalanceGpu(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
    unsigned int channelNum, float* balanceFactor)
{
    const int ret = CheckDMQBParam(act, wts, migrationStrength, channelNum, balanceFactor);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // The factors are made in scratch and reach the caller's array in one last copy, so
    // that a failing step leaves it as it was.
    const size_t channels = channelNum;
    DeviceFloats scratch;
    if (CudaFailed(cudaMalloc(&scratch.p, 3 * channels * sizeof(float)), __LINE__)) {
        return util::CUDA_FAILED;
    }
    float* actScale = scratch.p;
    float* wtsScale = actScale + channels;
    float* factors = wtsScale + channels;

    // Activations first: when all of them are (nearly) zero the weights are not looked at.
    const util::FloatData* tensors[2] = {&act, &wts};
    float* maxima[2] = {actScale, wtsScale};
    unsigned int sides = 0;
    for (int k = 0; k < 2; ++k) {
        if (CudaFailed(VEXO_LAUNCH_CHECKED(GetScalePerChannelCudaKernel, channelNum, 1, 0,
                           static_cast<const float*>(tensors[k]->data), channelNum,
                           tensors[k]->length / channelNum, maxima[k]),
                __LINE__)) {
            return util::CUDA_FAILED;
        }
        const unsigned int tensorSides = EpsilonSides(maxima[k], channelNum);
        if ((tensorSides & kSomeAtOrAboveEpsilon) == 0) {
            FillOnes(balanceFactor, channelNum);
            return util::SUCCESS;
        }
        sides |= tensorSides;
    }
    if (CudaFailed(VEXO_LAUNCH_CHECKED(GetBalanceFactorCudaKernel, channelNum, 1, 0, actScale, wtsScale, channelNum,
                       migrationStrength, factors),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    if ((sides & kSomeBelowEpsilon) != 0 &&
        CudaFailed(VEXO_LAUNCH_CHECKED(ProcessZeroScaleCudaKernel, 1, 1, 0, actScale, wtsScale, channelNum, factors),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    if (CudaFailed(cudaMemcpy(balanceFactor, factors, channels * sizeof(float), cudaMemcpyDeviceToDevice),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

namespace {

// The float32 view of one input: the caller's array, or float16 widened into owned scratch.
int Float32View(const InputDataParam& in, DeviceFloats& widened, util::FloatData& view, int line)
{
    view.length = static_cast<unsigned int>(in.count);
    if (in.dataType == 1) {
        view.data = static_cast<float*>(const_cast<void*>(in.data));
        return util::SUCCESS;
    }
    const int n = static_cast<int>(in.count);
    if (CudaFailed(cudaMalloc(&widened.p, static_cast<size_t>(n) * sizeof(float)), line) ||
        CudaFailed(VEXO_LAUNCH_CHECKED(WidenHalfCudaKernel, util::VEXO_GET_BLOCKS(n), util::VEXO_CUDA_NUM_THREADS, 0,
                       static_cast<const unsigned short*>(in.data), widened.p, n),
            line)) {
        return util::CUDA_FAILED;
    }
    view.data = widened.p;
    return util::SUCCESS;
}

int BalanceFromDeviceInputs(const InputDataParam& act, const InputDataParam& wts, float migrationStrength,
    unsigned int channelNum, float* balanceFactor)
{
    // The counts become the u32 lengths of the descriptors and the int count of the cast.
    if (act.count > static_cast<uint64_t>(INT_MAX) || wts.count > static_cast<uint64_t>(INT_MAX)) {
        VEXO_ERROR_AS("DMQBalanceGpuMemCopy", "act.count: %llu or wts.count: %llu exceeds %d!",
            static_cast<unsigned long long>(act.count), static_cast<unsigned long long>(wts.count), INT_MAX);
        return util::BAD_PARAMETERS;
    }
    // Checked before anything is allocated, and before a null float16 array would be read.
    const util::FloatData actIn{static_cast<unsigned int>(act.count), static_cast<float*>(const_cast<void*>(act.data))};
    const util::FloatData wtsIn{static_cast<unsigned int>(wts.count), static_cast<float*>(const_cast<void*>(wts.data))};
    int ret = CheckDMQBParam(actIn, wtsIn, migrationStrength, channelNum, balanceFactor);
    if (ret != util::SUCCESS) {
        return ret;
    }
    DeviceFloats actWidened;
    DeviceFloats wtsWidened;
    util::FloatData actView{};
    util::FloatData wtsView{};
    ret = Float32View(act, actWidened, actView, __LINE__);
    if (ret != util::SUCCESS) {
        return ret;
    }
    ret = Float32View(wts, wtsWidened, wtsView, __LINE__);
    if (ret != util::SUCCESS) {
        return ret;
    }
    DeviceFloats factors;
    if (CudaFailed(cudaMalloc(&factors.p, static_cast<size_t>(channelNum) * sizeof(float)), __LINE__)) {
        return util::CUDA_FAILED;
    }
    ret = DMQBalanceGpu(actView, wtsView, migrationStrength, channelNum, factors.p);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (CudaFailed(cudaMemcpy(balanceFactor, factors.p, static_cast<size_t>(channelNum) * sizeof(float),
                       cudaMemcpyDeviceToHost),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

}  // namespace

int DMQBalanceGpuMemCopy(InputDataParam act, InputDataParam wts, float migrationStrength, unsigned int channelNum,
    float* balanceFactor)
{
    // No caller of this entry is device code: a failure inside the device library is a
    // status here, not an exception.
    try {
        return BalanceFromDeviceInputs(act, wts, migrationStrength, channelNum, balanceFactor);
    } catch (const std::exception& e) {
        VEXO_ERROR("device library failure: %s", e.what());
    } catch (...) {
        VEXO_ERROR("device library failure.");
    }
    return util::CUDA_FAILED;
}

}  // namespace VexoCommon
