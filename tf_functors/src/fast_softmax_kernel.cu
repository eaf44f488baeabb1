#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/sequence.h>

#include <cfloat>
#include <cstddef>

#include "device_scratch.h"
#include "element_launch.h"
#include "fast_softmax_check.h"
#include "fast_softmax_kernel.h"
#include "vexo_status.h"

namespace VexoTfOp {
namespace {

// Products fused into the sums, in double with the device's pow: the accelerator's GPU
// reference. The CPU rounds each step instead.
template <typename T>
VEXO_DEVICE_INLINE T ApproximateExpTermGpu(T d, const SoftmaxParam& param)
{
    if (d <= static_cast<T>(param.threshold)) {
        return T(0);
    }
    const T a = d + T(1);
    double r = fma(static_cast<double>(param.c2), pow(static_cast<double>(d), 2.0), static_cast<double>(a));
    r = fma(static_cast<double>(param.c3), pow(static_cast<double>(d), 3.0), r);
    return static_cast<T>(r);
}

}  // namespace

// One thread per group folds its elements in order into values[g]: the same maxima and
// sums as the CPU.
template <typename T, typename Step>
VEXO_DEVICE_INLINE void FoldGroups(const T* data, const int* offsets, T* values, const SoftmaxParam& param, Step step)
{
    const int length = param.dims[param.axis];
    const int groups = param.count / length;
    for (long long g = GridStrideStart(); g < groups; g += GridStrideStep()) {
        const T* x = data + offsets[g];
        T value = values[g];
        for (int k = 0; k < length; ++k) {
            value = step(x[k], value);
        }
        values[g] = value;
    }
}

template <typename T>
__global__ void FindMaxAlongAxisKernel(const T* input, const int* offsets, T* maxima, SoftmaxParam param)
{
    FoldGroups(input, offsets, maxima, param, [](T x, T max) { return x > max ? x : max; });
}

template <typename T>
__global__ void ApproximateExpKernel(const T* input, const T* maxima, T* output, SoftmaxParam param)
{
    const int length = param.dims[param.axis];
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        output[i] = ApproximateExpTermGpu<T>(input[i] - maxima[i / length], param);
    }
}

template <typename T>
__global__ void SumExpKernel(const T* output, const int* offsets, T* sums, SoftmaxParam param)
{
    FoldGroups(output, offsets, sums, param, [](T term, T sum) { return term + sum; });
}

template <typename T>
__global__ void ApproximateSoftmaxKernel(T* output, const T* sums, SoftmaxParam param)
{
    const int length = param.dims[param.axis];
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        output[i] = output[i] / sums[i / length];
    }
}

template <typename T>
int FastSoftmaxFunctor<util::GpuDevice, T>::operator()(const T* input, T* output, SoftmaxParam& param) const
{
    int length = 0;
    const int ret = SoftmaxGroupLength(param, length);
    if (ret != util::SUCCESS || param.count == 0) {
        return ret;
    }
    const int groups = param.count / length;
    // Every buffer is in place before the first kernel, so a failure leaves output as it was.
    DeviceScratch<int> dims;
    DeviceScratch<T> values;  // the group maxima, then the group sums
    DeviceScratch<int> offsets;
    if (!dims.Allocate(static_cast<size_t>(param.dimNum)) ||
        cudaMemcpy(dims.get(), param.dims, static_cast<size_t>(param.dimNum) * sizeof(int), cudaMemcpyHostToDevice) !=
            cudaSuccess ||
        !values.Allocate(static_cast<size_t>(groups)) || !offsets.Allocate(static_cast<size_t>(groups))) {
        return util::COPY_FAILED;
    }
    const thrust::device_ptr<T> value = thrust::device_pointer_cast(values.get());
    const thrust::device_ptr<int> offset = thrust::device_pointer_cast(offsets.get());
    thrust::fill(thrust::device, value, value + groups, static_cast<T>(-FLT_MAX));
    thrust::sequence(thrust::device, offset, offset + groups, 0, length);

    SoftmaxParam onDevice = param;
    onDevice.dims = dims.get();
    LaunchElementwise(groups, FindMaxAlongAxisKernel<T>, input, static_cast<const int*>(offsets.get()), values.get(),
        onDevice);
    LaunchElementwise(param.count, ApproximateExpKernel<T>, input, static_cast<const T*>(values.get()), output,
        onDevice);
    thrust::fill(thrust::device, value, value + groups, T(0));
    LaunchElementwise(groups, SumExpKernel<T>, static_cast<const T*>(output), static_cast<const int*>(offsets.get()),
        values.get(), onDevice);
    LaunchElementwise(param.count, ApproximateSoftmaxKernel<T>, output, static_cast<const T*>(values.get()), onDevice);
    return util::SUCCESS;
}

template struct VEXO_EXPORT FastSoftmaxFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT FastSoftmaxFunctor<util::GpuDevice, double>;

}  // namespace VexoTfOp
