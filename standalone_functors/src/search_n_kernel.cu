#include "vexo_cuda.h"

#include <cstddef>

#include "device_switch.h"
#include "quant_math.h"
#include "reduce_sum_cuda.h"
#include "search_n_v2_cuda.h"
#include "vexo_report.h"
#include "vexo_standalone/search_n_kernel.h"
#include "vexo_status.h"

namespace {

constexpr int kShiftCount = 16;

// Rows, lengths and buffers the search would read or write out of bounds.
int CheckSearchNInput(const std::vector<std::vector<int>>& data, const float* errorDev, const int* dataDev,
    SearchNGpuParam param)
{
    if (data.empty()) {
        VEXO_ERROR_AS("SearchNInternel", "data holds no rows.");
        return util::BAD_PARAMETERS;
    }
    const size_t rowLength = data[0].size();
    for (size_t c = 1; c < data.size(); ++c) {
        if (data[c].size() < rowLength) {
            VEXO_ERROR_AS("SearchNInternel", "row %zu holds %zu values, fewer than row 0 (%zu).", c, data[c].size(),
                rowLength);
            return util::BAD_PARAMETERS;
        }
    }
    const unsigned long long needed = static_cast<unsigned long long>(data.size()) * rowLength;
    if (param.count < 0 || static_cast<unsigned long long>(param.count) < needed) {
        VEXO_ERROR_AS("SearchNInternel", "count = %d is below rows x row length = %llu.", param.count, needed);
        return util::BAD_PARAMETERS;
    }
    if (errorDev == nullptr || dataDev == nullptr) {
        VEXO_ERROR_AS("SearchNInternel", "Empty pointer: errorDev and dataDev must not be null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Errors of every row for every shift, row-major; 0 or the CUDA error that stopped it.
int SearchNErrors(const std::vector<std::vector<int>>& data, float* errorDev, int* dataDev, int count,
    std::vector<float>& sums);

}  // namespace

VEXO_EXPORT __global__ void EvaluateError(int count, int* data, float* error, int divisor)
{
    for (long long i = util::GridStrideStart(); i < count; i += util::GridStrideStep()) {
        const int v = data[i];
        // Truncated toward zero, unlike the flooring CPU search: -5 / 2 is -2, error 1.
        const int q = util::SaturateInt16Code(v / divisor);
        const float d = static_cast<float>(static_cast<long long>(q) * divisor - v);
        error[i] = d * d;
    }
}

namespace {

int SearchNErrors(const std::vector<std::vector<int>>& data, float* errorDev, int* dataDev, int count,
    std::vector<float>& sums)
{
    const size_t rows = data.size();
    const size_t rowLength = data[0].size();
    for (size_t c = 0; c < rows; ++c) {
        // Longer rows are read with the length of row 0.
        if (cudaMemcpy(dataDev + c * rowLength, data[c].data(), rowLength * sizeof(int), cudaMemcpyHostToDevice) !=
            cudaSuccess) {
            return util::COPY_FAILED;
        }
    }
    sums.assign(rows * kShiftCount, 0.0f);
    for (int j = 1; j <= kShiftCount; ++j) {
        const int divisor = 1 << j;
        cudaError_t err = VEXO_LAUNCH_CHECKED(EvaluateError, util::VEXO_GET_BLOCKS(count),
            util::VEXO_CUDA_NUM_THREADS, 0, count, dataDev, errorDev, divisor);
        for (size_t c = 0; c < rows && err == cudaSuccess; ++c) {
            err = VexoCommon::MultiPassSum(static_cast<int>(rowLength), errorDev + c * rowLength,
                &sums[c * kShiftCount + static_cast<size_t>(j - 1)]);
        }
        if (err != cudaSuccess) {
            return static_cast<int>(err);
        }
    }
    return util::SUCCESS;
}

}  // namespace

int SearchNInternel(const std::vector<std::vector<int>>& data, std::vector<int>& bestN, float* errorDev,
    int* dataDev, SearchNGpuParam param)
{
    int ret = CheckSearchNInput(data, errorDev, dataDev, param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    vexo_standalone::DeviceSwitch device(param.deviceId);
    if (device.Status() != 0) {
        return device.Status();
    }
    std::vector<float> sums;
    ret = SearchNErrors(data, errorDev, dataDev, param.count, sums);
    if (ret != util::SUCCESS) {
        return device.Fail(ret);
    }
    ret = device.Finish();
    if (ret != 0) {
        return ret;
    }
    bestN.reserve(bestN.size() + data.size());
    for (size_t c = 0; c < data.size(); ++c) {
        int best = 0;
        for (int j = 1; j < kShiftCount; ++j) {
            if (sums[c * kShiftCount + static_cast<size_t>(j)] < sums[c * kShiftCount + static_cast<size_t>(best)]) {
                best = j;
            }
        }
        bestN.push_back(best + 1);
    }
    return util::SUCCESS;
}

int SearchNKernel(const std::vector<std::vector<int>>& data, std::vector<int>& bestN, float* errorDev, int* dataDev,
    SearchNGpuParam param)
{
    return SearchNInternel(data, bestN, errorDev, dataDev, param);
}

namespace VexoCommon {

int SearchNV2Kernel(SearchnV2InputParam<float>& input, SearchnV2AlgoParam<float>& algo, NchwShapeInfo& shape,
    int deviceId)
{
    vexo_standalone::DeviceSwitch device(deviceId);
    if (device.Status() != 0) {
        return device.Status();
    }
    const int status = AccumulateErrorPerChannelNchwCuda<float>(input, algo, shape);
    const int restored = device.Finish();
    return restored != 0 ? restored : status;
}

}  // namespace VexoCommon
