#include "vexo_cuda.h"

#include <climits>
#include <cstddef>
#include <vector>

#include "cuda_check.h"
#include "element_launch.h"
#include "nuq_cuda.h"
#include "nuq_kernel.h"
#include "nuq_kernel_check.h"
#include "quant_math.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

// The operators return nothing: a failed copy is reported on standard error and ends the call.
#define NUQ_COPY_OK(call) (VexoCommon::checkCudaError((call), VEXO_SOURCE_PATH, __LINE__) == util::SUCCESS)

namespace VexoTfOp {

namespace {

constexpr float kStoredScaleFloor = 1e-6f;

// Per-channel kernels: one single-thread block per channel walking its run.
template <typename Kernel, typename... Args>
void LaunchPerChannel(int channels, int per, Kernel kernel, Args... args)
{
    if (channels <= 0 || per <= 0) {
        return;
    }
    VEXO_LAUNCH(kernel, channels, 1, 0, args...);
}

}  // namespace

// Not rounded: only the per-channel mapping rounds.
template <typename T>
__global__ void QuantWeightPerTensor(T* data, int count, float* scale, int* offset)
{
    for (long long i = GridStrideStart(); i < count; i += GridStrideStep()) {
        data[i] = data[i] / scale[0] + static_cast<T>(offset[0]);
    }
}

template <typename T>
__global__ void QuantWeightPerChannel(T* data, int count, float* scale, int* offset)
{
    const int c = blockIdx.x;
    T* run = data + static_cast<long long>(c) * count;
    for (int j = 0; j < count; ++j) {
        run[j] = util::RoundHalfAwayF(run[j] / scale[c]) + static_cast<T>(offset[c]);
    }
}

template <typename T>
__global__ void FakeQuantWeightPerTensor(T* data, int count, float* scale, int* offset)
{
    for (long long i = GridStrideStart(); i < count; i += GridStrideStep()) {
        data[i] = (data[i] - static_cast<T>(offset[0])) * scale[0];
    }
}

template <typename T>
__global__ void FakeQuantWeightPerChannel(T* data, int count, float* scale, int* offset)
{
    const int c = blockIdx.x;
    T* run = data + static_cast<long long>(c) * count;
    for (int j = 0; j < count; ++j) {
        run[j] = (run[j] - static_cast<T>(offset[c])) * scale[c];
    }
}

// The distance converts as the device does (saturating, NaN to 0); one of INT_MAX never wins.
template <typename T>
__global__ void DoWeightCluster(T* data, int n, int* centres, int numSteps)
{
    for (long long i = GridStrideStart(); i < n; i += GridStrideStep()) {
        const T v = data[i];
        int best = INT_MAX;
        int index = -1;
        for (int k = 0; k < numSteps; ++k) {
            const int d = util::SaturateToInt(::fabsf(v - static_cast<T>(centres[k])));
            if (d < best) {
                best = d;
                index = k;
            }
        }
        if (index >= 0) {
            data[i] = static_cast<T>(centres[index]);
        }
    }
}

template <typename T>
void DoClusterStore(unsigned int /* per */, WeightNuqQuantParam& param, float* scale, int* offset,
    std::vector<T>& centres)
{
    const size_t channels = param.channels > 0 ? static_cast<size_t>(param.channels) : 0;
    // Device fields first: a failed copy then leaves the host fields as they were.
    if (channels > 0) {
        if (!NUQ_COPY_OK(cudaMemcpy(param.scaleDev, scale, channels * sizeof(float), cudaMemcpyHostToDevice)) ||
            !NUQ_COPY_OK(cudaMemcpy(param.offsetDev, offset, channels * sizeof(int), cudaMemcpyHostToDevice))) {
            return;
        }
    }
    for (size_t c = 0; c < channels; ++c) {
        param.scaleHost[c] = scale[c] < kStoredScaleFloor ? 1.0f : scale[c];
        param.offsetHost[c] = offset[c];
    }
    for (size_t i = 0; i < centres.size(); ++i) {
        param.clusterHost[i] = util::SaturateToInt(centres[i]);
    }
}

template <typename T>
void NuqFunctor<util::GpuDevice, T>::operator()(T* weights, int n, WeightNuqQuantParam param,
    VexoCommon::ThrustParam<T>& thrust) const
{
    if (!NuqCalibrationAcceptable(n, param.channels, param.numSteps)) {
        return;
    }
    const size_t channels = static_cast<size_t>(param.channels);
    std::vector<float> scale;
    std::vector<int> offset;
    std::vector<T> centres;
    if (!util::TryFill(scale, channels, 0.0f) || !util::TryFill(offset, channels, 0) ||
        !util::TryFill(centres, static_cast<size_t>(param.numSteps), T(0))) {
        VEXO_ERROR_AS("NuqFunctor", "Allocating the NUQ scratch failed.");
        return;
    }
    if (!NUQ_COPY_OK(cudaMemcpy(scale.data(), param.scaleDev, channels * sizeof(float), cudaMemcpyDeviceToHost)) ||
        !NUQ_COPY_OK(cudaMemcpy(offset.data(), param.offsetDev, channels * sizeof(int), cudaMemcpyDeviceToHost))) {
        return;
    }
    VexoCommon::NuqAlgoParam algo{static_cast<unsigned int>(param.channels),
        static_cast<unsigned int>(param.numSteps), static_cast<unsigned int>(param.numIteration), param.withOffset};
    // The calibration reports its own failures, a record made for another n or numSteps
    // among them; its factors are only half refitted then and must not be stored.
    if (VexoCommon::NuqCalibrationCudaKernel<T>(weights, n, algo, scale.data(), offset.data(), thrust, centres) !=
        util::SUCCESS) {
        return;
    }
    DoClusterStore<T>(static_cast<unsigned int>(n / param.channels), param, scale.data(), offset.data(), centres);
}

template <typename T>
void IdentityWeightNuq<util::GpuDevice, T>::operator()(const T* in, T* out, int n) const
{
    if (n <= 0) {
        return;
    }
    (void)NUQ_COPY_OK(cudaMemcpy(out, in, static_cast<size_t>(n) * sizeof(T), cudaMemcpyDeviceToDevice));
}

template <typename T>
void IdentityScaleOffsetNuq<util::GpuDevice, T>::operator()(WeightNuqQuantParam param) const
{
    if (param.channels > 0) {
        const size_t channels = static_cast<size_t>(param.channels);
        if (!NUQ_COPY_OK(cudaMemcpy(param.scaleDev, param.scaleHost, channels * sizeof(float),
                cudaMemcpyHostToDevice)) ||
            !NUQ_COPY_OK(cudaMemcpy(param.offsetDev, param.offsetHost, channels * sizeof(int),
                cudaMemcpyHostToDevice))) {
            return;
        }
    }
    if (param.numSteps > 0) {
        (void)NUQ_COPY_OK(cudaMemcpy(param.clusterDev, param.clusterHost,
            static_cast<size_t>(param.numSteps) * sizeof(int), cudaMemcpyHostToDevice));
    }
}

template <typename T>
void FakeQuantWithNuq<util::GpuDevice, T>::operator()(WeightNuqQuantParam param, const T* /* in */, T* out,
    int n) const
{
    if (!NuqFakeQuantAcceptable(param.channels) || n < 1) {
        return;
    }
    const int per = n / param.channels;
    if (param.channels == 1) {
        LaunchElementwise(n, QuantWeightPerTensor<T>, out, n, param.scaleDev, param.offsetDev);
    } else {
        LaunchPerChannel(param.channels, per, QuantWeightPerChannel<T>, out, per, param.scaleDev, param.offsetDev);
    }
    LaunchElementwise(n, DoWeightCluster<T>, out, n, param.clusterDev, param.numSteps);
    if (param.channels == 1) {
        LaunchElementwise(n, FakeQuantWeightPerTensor<T>, out, n, param.scaleDev, param.offsetDev);
    } else {
        LaunchPerChannel(param.channels, per, FakeQuantWeightPerChannel<T>, out, per, param.scaleDev,
            param.offsetDev);
    }
}

template __global__ void QuantWeightPerTensor<float>(float*, int, float*, int*);
template __global__ void QuantWeightPerChannel<float>(float*, int, float*, int*);
template __global__ void FakeQuantWeightPerTensor<float>(float*, int, float*, int*);
template __global__ void FakeQuantWeightPerChannel<float>(float*, int, float*, int*);
template __global__ void DoWeightCluster<float>(float*, int, int*, int);
template VEXO_EXPORT void DoClusterStore<float>(unsigned int, WeightNuqQuantParam&, float*, int*,
    std::vector<float>&);
template struct VEXO_EXPORT NuqFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT IdentityWeightNuq<util::GpuDevice, float>;
template struct VEXO_EXPORT IdentityScaleOffsetNuq<util::GpuDevice, float>;
template struct VEXO_EXPORT FakeQuantWithNuq<util::GpuDevice, float>;

}  // namespace VexoTfOp
