#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/reduce.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <exception>
#include <vector>

#include "cuda_check.h"
#include "quant_math.h"
#include "search_n_cuda.h"
#include "search_n_error.h"
#include "search_n_kernels.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kThreads = 512;
constexpr int kShifts = 16;

// The device buffers of one search, freed on every way out, a Thrust exception included.
struct SearchBuffers {
    int* data = nullptr;
    double* error = nullptr;
    SearchBuffers() = default;
    SearchBuffers(const SearchBuffers&) = delete;
    SearchBuffers& operator=(const SearchBuffers&) = delete;
    ~SearchBuffers()
    {
        FreeError();
        if (data != nullptr) {
            (void)cudaFree(data);
        }
    }
    void FreeError()
    {
        if (error != nullptr) {
            (void)cudaFree(error);
            error = nullptr;
        }
    }
};

}  // namespace

namespace VexoCommon {

__global__ void EvaluateError(int count, int* data, double* error, int factor)
{
    for (long long i = util::GridStrideStart(); i < count; i += util::GridStrideStep()) {
        error[i] = search_n_detail::IntShiftError(data[i], factor);
    }
}

__global__ void EvaluateError(int count, float* data, double* error, int factor)
{
    const float f = static_cast<float>(factor);
    for (long long i = util::GridStrideStart(); i < count; i += util::GridStrideStep()) {
        error[i] = search_n_detail::FloatShiftError(data[i], f);
    }
}

// The rounded quotient is stored through an int: beyond the int range it saturates and a
// NaN becomes 0, where the CPU path keeps the float.
__global__ void QuantForward(int count, int channelSize, float* data, float* scale)
{
    for (long long i = util::GridStrideStart(); i < count; i += util::GridStrideStep()) {
        const float v = data[i] / scale[i / channelSize];
        data[i] = static_cast<float>(util::SaturateToInt(util::RoundHalfAwayF(v)));
    }
}

template <typename T>
int EvaluateSearchNErrorCudaHost(int count, T* data, double* error, int factor)
{
    if (count < 0) {
        VEXO_ERROR("count = %d is negative.", count);
        return util::BAD_PARAMETERS;
    }
    // x / 0 on the device: every error would be inf or NaN.
    if (factor == 0) {
        VEXO_ERROR("factor is 0, no shift error is computed.");
        return util::ZERO_DIVISOR;
    }
    void (*kernel)(int, T*, double*, int) = EvaluateError;
    if (CudaFailed(VEXO_LAUNCH_CHECKED(kernel, util::VEXO_GET_BLOCKS(count), kThreads, 0, count, data, error, factor),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int SearchNQuantForwardCudaHost(T* data, float* scale, int count, int channelSize)
{
    // The channel of element i is i / channelSize, a division by zero on the device.
    if (channelSize < 1 || count < 0) {
        VEXO_ERROR("channel size = %d and count = %d: the channel size must be at least 1, the count not negative.",
            channelSize, count);
        return util::BAD_PARAMETERS;
    }
    if (CudaFailed(VEXO_LAUNCH_CHECKED(QuantForward, util::VEXO_GET_BLOCKS(count), kThreads, 0, count, channelSize,
                       data, scale),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

int SearchNInternel(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits)
{
    if (data.empty()) {
        return util::SUCCESS;
    }
    const size_t channels = data.size();
    // Every channel counts as many elements as channel 0; a shorter one would be read past
    // its end.
    const size_t rowLength = data[0].size();
    for (size_t c = 1; c < channels; ++c) {
        if (data[c].size() < rowLength) {
            VEXO_ERROR("channel %zu holds %zu values, channel 0 holds %zu.", c, data[c].size(), rowLength);
            return util::BAD_PARAMETERS;
        }
    }
    if (rowLength != 0 && channels > static_cast<size_t>(INT_MAX) / rowLength) {
        VEXO_ERROR("%zu channels of %zu values exceed the int element count.", channels, rowLength);
        return util::BAD_PARAMETERS;
    }
    const int total = static_cast<int>(channels * rowLength);

    // errors[c * 16 + n - 1]: the error of channel c for the shift n.
    std::vector<double> errors;
    std::vector<int> result;
    if (!util::TryFill(errors, channels * kShifts, 0.0) || !util::TryFill(result, channels, 1)) {
        VEXO_ERROR("no memory for the errors of %zu channels.", channels);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (total > 0) {
        SearchBuffers device;
        const size_t bytes = static_cast<size_t>(total) * sizeof(int);
        if (CudaFailed(cudaMalloc(&device.data, bytes), __LINE__)) {
            return util::CUDA_FAILED;
        }
        for (size_t c = 0; c < channels; ++c) {
            if (CudaFailed(cudaMemcpy(device.data + c * rowLength, data[c].data(), rowLength * sizeof(int),
                               cudaMemcpyHostToDevice),
                    __LINE__)) {
                return util::CUDA_FAILED;
            }
        }
        const int blocks = util::VEXO_GET_BLOCKS(total);
        for (int n = 1; n <= kShifts; ++n) {
            if (CudaFailed(cudaMalloc(&device.error, static_cast<size_t>(total) * sizeof(double)), __LINE__)) {
                return util::CUDA_FAILED;
            }
            const int factor = util::PowerOfTwoInt(n);
            void (*kernel)(int, int*, double*, int) = EvaluateError;
            if (CudaFailed(VEXO_LAUNCH_CHECKED(kernel, blocks, kThreads, 0, total, device.data, device.error, factor),
                    __LINE__)) {
                return util::CUDA_FAILED;
            }
            const thrust::device_ptr<double> first = thrust::device_pointer_cast(device.error);
            for (size_t c = 0; c < channels; ++c) {
                errors[c * kShifts + static_cast<size_t>(n - 1)] = thrust::reduce(thrust::device,
                    first + static_cast<std::ptrdiff_t>(c * rowLength),
                    first + static_cast<std::ptrdiff_t>((c + 1) * rowLength), 0.0);
            }
            device.FreeError();
        }
    }
    for (size_t c = 0; c < channels; ++c) {
        // The first smallest: a tie keeps the smaller n.
        const double* row = errors.data() + c * kShifts;
        result[c] = 1 + static_cast<int>(std::min_element(row, row + kShifts) - row);
    }
    try {
        shiftBits.insert(shiftBits.end(), result.begin(), result.end());
    } catch (const std::exception&) {
        VEXO_ERROR("no memory to append %zu shift bits.", channels);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return util::SUCCESS;
}

int SearchNGpu(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits)
{
    return SearchNInternel(data, shiftBits);
}

template int EvaluateSearchNErrorCudaHost<float>(int, float*, double*, int);
template int SearchNQuantForwardCudaHost<float>(float*, float*, int, int);

}  // namespace VexoCommon
