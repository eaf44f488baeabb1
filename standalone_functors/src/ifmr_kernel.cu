#include "vexo_cuda.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "device_switch.h"
#include "hfmg_cuda.h"
#include "ifmr.h"
#include "quant_math.h"
#include "reduce_sum_cuda.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_standalone/ifmr_kernel.h"
#include "vexo_status.h"

namespace VexoCommon {

template <typename T>
__global__ void EvaluateErrorGpu(ErrorParam<T> param, int numBits, bool withOffset)
{
    const double halfRange = util::GridHalfRange(static_cast<unsigned>(numBits));
    const int half = util::SaturateToInt(halfRange);
    float scale;
    float off = 0.0f;
    if (withOffset) {
        const float range = param.max - param.min;
        scale = static_cast<float>(static_cast<double>(range) / (2.0 * halfRange - 1.0));
    } else {
        const double steps = param.positive ? static_cast<double>(half) - 1.0 + DBL_EPSILON
                                            : static_cast<double>(half) + DBL_EPSILON;
        scale = static_cast<float>(static_cast<double>(param.max) / steps);
    }
    if (scale < static_cast<float>(DBL_EPSILON)) {
        scale = 1.0f;
    }
    if (withOffset) {
        off = static_cast<float>(-half) - util::RoundHalfAwayF(param.min / scale);
    }
    const float lo = static_cast<float>(-half);
    const float hi = static_cast<float>(half - 1);
    for (long long i = util::GridStrideStart(); i < param.size; i += util::GridStrideStep()) {
        const float x = param.data[i];
        float q = util::RoundHalfAwayF(x / scale) + off;
        q = q < lo ? lo : q;
        q = q > hi ? hi : q;
        const float d = scale * (q - off) - x;
        param.error[i] = static_cast<float>(static_cast<double>(d) * static_cast<double>(d));
    }
}

namespace {

IfmrParam ToSearchParam(const IfmrQuantParam& p)
{
    return {0, static_cast<unsigned int>(p.numBits), p.withOffset, p.searchStart, p.searchEnd, p.searchStep,
        p.maxPercentile, p.minPercentile};
}

// The search of SearchBestMaxGpu with the status of its launches and reductions; best
// holds the best clip so far also when it fails.
template <typename T>
cudaError_t SearchBestClip(T max, T min, int n, IfmrQuantParam param, DataQuantParam<T> quantParam, T& best)
{
    const bool positive = max >= 0;
    const T magnitude = positive ? max : -max;
    const IfmrParam search = ToSearchParam(param);
    // Candidates 0 .. last inclusive: one past searchEnd. None for a reversed range or a
    // zero, negative or NaN step, nor for a count past the shared bound (reported; the
    // functor refuses it first).
    const unsigned long long last = CheckIfmrCandidateCount(search) == util::SUCCESS ? IfmrCandidateCount(search) : 0;
    T bestClip = 0;
    float bestMean = FLT_MAX;
    cudaError_t err = cudaSuccess;
    for (unsigned long long i = 0; last != 0 && i <= last; ++i) {
        const T clip = IfmrCandidateRatio(search, static_cast<unsigned int>(i)) * magnitude;
        if (clip < min) {
            continue;
        }
        const ErrorParam<T> errorParam{n, positive, quantParam.dataDev, quantParam.errorDev, min, clip};
        err = VEXO_LAUNCH_CHECKED(EvaluateErrorGpu<T>, util::VEXO_GET_BLOCKS(n), util::VEXO_CUDA_NUM_THREADS, 0,
            errorParam, param.numBits, param.withOffset);
        float sum = 0.0f;
        if (err == cudaSuccess) {
            err = MultiPassSum(n, quantParam.errorDev, &sum);
        }
        if (err != cudaSuccess) {
            break;
        }
        const float mean = sum / static_cast<float>(n);
        // Strictly smaller: a tie keeps the earlier clip.
        if (mean < bestMean) {
            bestMean = mean;
            bestClip = clip;
        }
    }
    best = positive ? bestClip : -bestClip;
    return err;
}

}  // namespace

template <typename T>
T SearchBestMaxGpu(T max, T min, std::vector<T>& data, IfmrQuantParam param, DataQuantParam<T> quantParam)
{
    T best = 0;
    if (data.empty() || data.size() > static_cast<size_t>(INT_MAX)) {
        return best;
    }
    (void)SearchBestClip(max, min, static_cast<int>(data.size()), param, quantParam, best);
    return best;
}

template <typename T>
int CalScaleOffset(T max, T min, float& scale, int& offset, IfmrQuantParam param)
{
    const double halfRange = util::GridHalfRange(static_cast<unsigned>(param.numBits));
    const int half = util::SaturateToInt(halfRange);
    float s;
    if (param.withOffset) {
        const T range = max - min;
        s = static_cast<float>(static_cast<double>(range) / (2.0 * halfRange - 1.0));
    } else if (max > 0) {
        s = static_cast<float>(static_cast<double>(max) / (static_cast<double>(half) - 1.0 + DBL_EPSILON));
    } else {
        s = static_cast<float>(-static_cast<double>(max) / (static_cast<double>(half) + DBL_EPSILON));
    }
    const int ret = util::ProcessScale(s);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("CalScaleOffset", "[%s] calculate scale failed.", "CalScaleOffset");
        return ret;
    }
    scale = s;
    offset = param.withOffset
        ? util::SaturateToInt(std::trunc(static_cast<float>(-half) - util::RoundHalfAwayF(min / s)))
        : 0;
    return util::SUCCESS;
}

template <typename T>
int QuantIfmrInternelGpu(std::vector<T>& data, IfmrQuantParam param, DataQuantParam<T> quantParam)
{
    const size_t n = data.size();
    if (n == 0) {
        VEXO_ERROR("Empty pointer, all input tensor is empty");
        return util::BAD_PARAMETERS;
    }
    // The error kernel and the reduction count in int.
    if (n > static_cast<size_t>(INT_MAX)) {
        VEXO_ERROR("input data length = %zu exceeds the device index range.", n);
        return util::BAD_PARAMETERS;
    }
    const int counted = CheckIfmrCandidateCount(ToSearchParam(param));
    if (counted != util::SUCCESS) {
        return counted;
    }
    const unsigned int kMin = IfmrPercentileRank(n, param.minPercentile);
    const unsigned int kMax = IfmrPercentileRank(n, param.maxPercentile);
    if (kMin == 0 || kMax == 0) {
        VEXO_ERROR("maxSize > length may rise array bound error!");
        return util::ILLEGAL_SCALE;
    }
    // Selection gives the element a partial sort would put at k - 1.
    std::nth_element(data.begin(), data.begin() + (kMax - 1), data.end(), LargerFirst<T>());
    T max = data[kMax - 1];
    std::nth_element(data.begin(), data.begin() + (kMin - 1), data.end(), SmallerFirst<T>());
    T min = data[kMin - 1];
    ActivationRange(max, min, param.withOffset);

    vexo_standalone::DeviceSwitch device(quantParam.deviceId);
    if (device.Status() != 0) {
        return device.Status();
    }
    T best = 0;
    const cudaError_t err = SearchBestClip(max, min, static_cast<int>(n), param, quantParam, best);
    if (err != cudaSuccess) {
        return device.Fail(static_cast<int>(err));
    }
    float scale = 1.0f;
    int offset = 0;
    const int ret = CalScaleOffset(best, min, scale, offset, param);
    if (ret != util::SUCCESS) {
        return device.Fail(ret);
    }
    if (cudaMemcpy(quantParam.scaleDev, &scale, sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess ||
        cudaMemcpy(quantParam.offsetDev, &offset, sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) {
        return device.Fail(util::COPY_FAILED);
    }
    const int restored = device.Finish();
    if (restored != 0) {
        return restored;
    }
    quantParam.scaleHost[0] = scale;
    quantParam.offsetHost[0] = offset;
    return util::SUCCESS;
}

template <typename T>
int IfmrQuantFunctor<util::GpuDevice, T>::operator()(std::vector<T>& data, IfmrQuantParam param,
    DataQuantParam<T> quantParam)
{
    return QuantIfmrInternelGpu(data, param, quantParam);
}

template <typename T>
int QuantHfmgInternelGpu(std::vector<DataBin<T>>& bins, HfmgDataQuantParam<T>& quantParam, HfmgAlgoParam& algo)
{
    vexo_standalone::DeviceSwitch device(quantParam.deviceId);
    if (device.Status() != 0) {
        return device.Status();
    }
    float scale = 1.0f;
    int offset = 0;
    // The scratch is described by the record's bin count; a histogram of another length is
    // rejected by the computation.
    const int ret = HfmgComputeCuda<T>(util::IntData{algo.numBins, quantParam.intData},
        util::FloatData{algo.numBins, quantParam.floatData}, bins, scale, offset, algo);
    if (ret != util::SUCCESS) {
        return device.Fail(ret);
    }
    const int restored = device.Finish();
    if (restored != 0) {
        return restored;
    }
    quantParam.scale[0] = scale;
    quantParam.offset[0] = offset;
    return util::SUCCESS;
}

template <typename T>
int HfmgQuantFunctor<util::GpuDevice, T>::operator()(std::vector<DataBin<T>>& bins,
    HfmgDataQuantParam<T>& quantParam, HfmgAlgoParam& algo)
{
    return QuantHfmgInternelGpu(bins, quantParam, algo);
}

template VEXO_EXPORT __global__ void EvaluateErrorGpu<float>(ErrorParam<float>, int, bool);
template struct VEXO_EXPORT IfmrQuantFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT HfmgQuantFunctor<util::GpuDevice, float>;
template int QuantIfmrInternelGpu<float>(std::vector<float>&, IfmrQuantParam, DataQuantParam<float>);
template float SearchBestMaxGpu<float>(float, float, std::vector<float>&, IfmrQuantParam, DataQuantParam<float>);
template int CalScaleOffset<float>(float, float, float&, int&, IfmrQuantParam);
template int QuantHfmgInternelGpu<float>(std::vector<DataBin<float>>&, HfmgDataQuantParam<float>&, HfmgAlgoParam&);

}  // namespace VexoCommon
