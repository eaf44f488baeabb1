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
__global__ void ApproximateExpKernel(const T* input, const T* maxima, T* terms, SoftmaxParam param)
{
    const int length = param.dims[param.axis];
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        terms[i] = ApproximateExpTermGpu<T>(input[i] - maxima[i / length], param);
    }
}

template <typename T>
__global__ void SumExpKernel(const T* terms, const int* offsets, T* sums, SoftmaxParam param)
{
    FoldGroups(terms, offsets, sums, param, [](T term, T sum) { return term + sum; });
}

// Reads the terms from their scratch and writes the caller's output: the one kernel that
// does, so a failure before it leaves the output as it was.
template <typename T>
__global__ void ApproximateSoftmaxKernel(const T* terms, const T* sums, T* output, SoftmaxParam param)
{
    const int length = param.dims[param.axis];
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        output[i] = terms[i] / sums[i / length];
    }
}

namespace {

// Launches one element-wise kernel and returns whether it was queued. An empty grid is no
// launch and no failure.
template <typename Kernel, typename... Args>
bool Launched(int count, Kernel kernel, Args... args)
{
    return VEXO_LAUNCH_CHECKED(kernel, util::VEXO_GET_BLOCKS(count), util::VEXO_CUDA_NUM_THREADS, 0, args...) ==
        cudaSuccess;
}

}  // namespace

template <typename T>
int FastSoftmaxFunctor<util::GpuDevice, T>::operator()(const T* input, T* output, SoftmaxParam& param) const
{
    int length = 0;
    const int ret = SoftmaxGroupLength(param, length);
    if (ret != util::SUCCESS || param.count == 0) {
        return ret;
    }
    const int groups = param.count / length;
    // Every buffer is in place before the first kernel, and the terms have a scratch of their
    // own: only the last kernel writes output, so any failure leaves it as it was.
    DeviceScratch<int> dims;
    DeviceScratch<T> values;  // the group maxima, then the group sums
    DeviceScratch<int> offsets;
    DeviceScratch<T> terms;
    if (!dims.Allocate(static_cast<size_t>(param.dimNum)) ||
        cudaMemcpy(dims.get(), param.dims, static_cast<size_t>(param.dimNum) * sizeof(int), cudaMemcpyHostToDevice) !=
            cudaSuccess ||
        !values.Allocate(static_cast<size_t>(groups)) || !offsets.Allocate(static_cast<size_t>(groups)) ||
        !terms.Allocate(static_cast<size_t>(param.count))) {
        return util::COPY_FAILED;
    }
    const thrust::device_ptr<T> value = thrust::device_pointer_cast(values.get());
    const thrust::device_ptr<int> offset = thrust::device_pointer_cast(offsets.get());
    thrust::fill(thrust::device, value, value + groups, static_cast<T>(-FLT_MAX));
    thrust::sequence(thrust::device, offset, offset + groups, 0, length);

    SoftmaxParam onDevice = param;
    onDevice.dims = dims.get();
    const int* groupOffsets = offsets.get();
    // A refused launch would leave maxima or sums of -FLT_MAX or 0 for the next kernel.
    if (!Launched(groups, FindMaxAlongAxisKernel<T>, input, groupOffsets, values.get(), onDevice) ||
        !Launched(param.count, ApproximateExpKernel<T>, input, static_cast<const T*>(values.get()), terms.get(),
            onDevice)) {
        return util::COPY_FAILED;
    }
    thrust::fill(thrust::device, value, value + groups, T(0));
    if (!Launched(groups, SumExpKernel<T>, static_cast<const T*>(terms.get()), groupOffsets, values.get(), onDevice) ||
        !Launched(param.count, ApproximateSoftmaxKernel<T>, static_cast<const T*>(terms.get()),
            static_cast<const T*>(values.get()), output, onDevice)) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

template struct VEXO_EXPORT FastSoftmaxFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT FastSoftmaxFunctor<util::GpuDevice, double>;

}  // namespace VexoTfOp
