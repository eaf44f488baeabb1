#include "vexo_cuda.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "device_switch.h"
#include "hfmg_cuda.h"
#include "ifmr_core.h"
#include "quant_math.h"
#include "reduce_sum_cuda.h"
#include "scale_offset.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_standalone/ifmr_kernel.h"
#include "vexo_status.h"

namespace VexoCommon {

// The kernel's scale is the one CalScaleOffset derives for the candidate, with a scale
// below DBL_EPSILON replaced by 1 instead of refused; the offset is kept as a float.
template <typename T>
__global__ void EvaluateErrorGpu(ErrorParam<T> param, int numBits, bool withOffset)
{
    const unsigned int bits = static_cast<unsigned int>(numBits);
    const int half = util::HalfLevels(bits);
    float scale = withOffset ? util::ScaleOfRange(param.max, param.min, util::LevelsWithOffset(bits))
                             : util::PaddedSymmetricScale(static_cast<double>(param.max), half, param.positive);
    util::OneBelowDblEpsilon::Apply(scale);
    const float off = withOffset ? util::SubtractInFloat::Value(param.min / scale, static_cast<double>(half)) : 0.0f;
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
    if (IfmrFunctorStartStands(search)) {
        const T clip = IfmrFunctorStartClip(search, magnitude, min);
        best = positive ? clip : -clip;
        return cudaSuccess;
    }
    // One past searchEnd; none for a count the shared check refuses (the functor refuses it
    // first). A mean must beat FLT_MAX to lead.
    const unsigned long long count = IfmrFunctorCandidateCount(search);
    auto leader = BestCandidate<float>::MustBeat(FLT_MAX);
    // The candidate's status is its CUDA error, cudaSuccess being 0.
    const int status = RunCandidates(count, leader, [&](unsigned int i, bool& skipped, float& mean) {
        const T clip = IfmrCandidateClip(search, i, magnitude);
        if (clip < min) {
            skipped = true;
            return util::SUCCESS;
        }
        const ErrorParam<T> errorParam{n, positive, quantParam.dataDev, quantParam.errorDev, min, clip};
        cudaError_t err = VEXO_LAUNCH_CHECKED(EvaluateErrorGpu<T>, util::VEXO_GET_BLOCKS(n),
            util::VEXO_CUDA_NUM_THREADS, 0, errorParam, param.numBits, param.withOffset);
        float sum = 0.0f;
        if (err == cudaSuccess) {
            err = MultiPassSum(n, quantParam.errorDev, &sum);
        }
        mean = sum / static_cast<float>(n);
        return static_cast<int>(err);
    });
    const T bestClip = leader.scored ? IfmrCandidateClip(search, leader.index, magnitude) : T(0);
    best = positive ? bestClip : -bestClip;
    return static_cast<cudaError_t>(status);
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

// The factors of the best clip: a scale refused by util::ProcessScale fails the call and
// nothing is written; the offset is rounded and subtracted in float.
template <typename T>
int CalScaleOffset(T max, T min, float& scale, int& offset, IfmrQuantParam param)
{
    const unsigned int bits = static_cast<unsigned int>(param.numBits);
    float s = 0.0f;
    int o = 0;
    const int ret = util::ActivationScaleOffset<util::RejectIllegalScale, util::SubtractInFloat>(max, min,
        param.withOffset, bits, util::HalfLevels(bits), s, o);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("CalScaleOffset", "[%s] calculate scale failed.", "CalScaleOffset");
        return ret;
    }
    scale = s;
    offset = o;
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
    T max = 0;
    T min = 0;
    if (!IfmrFunctorRange(data, param.maxPercentile, param.minPercentile, param.withOffset, max, min)) {
        VEXO_ERROR("maxSize > length may rise array bound error!");
        return util::ILLEGAL_SCALE;
    }
    // What the CPU refuses whatever its search (an infinite extreme, a start ratio that is
    // no number), this search would turn into the factors of a clip of 0.
    const int started = CheckIfmrStartFactors(ToSearchParam(param), max, min);
    if (started != util::SUCCESS) {
        return started;
    }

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
