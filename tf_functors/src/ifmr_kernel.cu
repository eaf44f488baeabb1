#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "ifmr_core.h"
#include "ifmr_cuda.h"
#include "ifmr_kernel.h"
#include "quant_math.h"
#include "scale_offset.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoTfOp {

// The factors of the best clip: a scale below DBL_EPSILON becomes 1, and the offset is
// rounded and subtracted in float. Only a range or scale that is no finite number fails.
template <typename T>
int CalScaleOffset(T max, T min, float& scale, int& offset, VexoCommon::IfmrParam param)
{
    float s = 0.0f;
    int o = 0;
    (void)util::ActivationScaleOffset<util::OneBelowDblEpsilon, util::SubtractInFloat>(max, min, param.withOffset,
        param.numBits, util::HalfLevels(param.numBits), s, o);
    const int ret = util::RefuseNonFiniteFactors(max, min, s);
    if (ret != util::SUCCESS) {
        return ret;
    }
    scale = s;
    offset = o;
    return util::SUCCESS;
}

template <typename T>
T SearchBestMaxGpu(T max, T min, std::vector<T>& data, VexoCommon::IfmrParam param, DataQuantParam<T> quantParam)
{
    const bool negate = max < 0;
    const T magnitude = negate ? -max : max;
    const unsigned int n = static_cast<unsigned int>(data.size());
    if (VexoCommon::IfmrFunctorStartStands(param)) {
        const T clip = VexoCommon::IfmrFunctorStartClip(param, magnitude, min);
        return negate ? -clip : clip;
    }
    // One past endRatio; a count the shared check refuses tries none (the calibration
    // refuses it first). A mean must beat +inf to lead.
    const unsigned long long count = VexoCommon::IfmrFunctorCandidateCount(param);
    const thrust::device_ptr<float> errors = thrust::device_pointer_cast(quantParam.errorDev);
    auto leader = VexoCommon::BestCandidate<float>::MustBeat(std::numeric_limits<float>::infinity());
    (void)VexoCommon::RunCandidates(count, leader, [&](unsigned int index, bool& skipped, float& mean) {
        T lo = min;
        T clip = VexoCommon::IfmrCandidateClip(param, index, magnitude);
        if (clip < min) {
            skipped = true;
            return util::SUCCESS;
        }
        VexoCommon::CalcErrorGpu(quantParam.dataDev, &lo, &clip, quantParam.errorDev, param.withOffset,
            util::ClipInfo{index, param.numBits}, n);
        const float sum = thrust::reduce(thrust::device, errors, errors + n, 0.0f, thrust::plus<float>());
        mean = sum / static_cast<float>(n);
        return util::SUCCESS;
    });
    const T bestClip = leader.scored ? VexoCommon::IfmrCandidateClip(param, leader.index, magnitude) : T(0);
    return negate ? -bestClip : bestClip;
}

template <typename T>
int QuantIfmrInternelGpu(std::vector<T>& data, VexoCommon::IfmrParam param, DataQuantParam<T> quantParam)
{
    const size_t n = data.size();
    if (data.data() == nullptr || n == 0) {
        VEXO_ERROR_AS("QuantIfmrInternelGpu", "Empty pointer, all input tensor is empty");
        return util::BAD_PARAMETERS;
    }
    // The error kernels index with int grids.
    if (n > static_cast<size_t>(INT_MAX)) {
        VEXO_ERROR_AS("QuantIfmrInternelGpu", "input data length = %zu exceeds the device index range.", n);
        return util::BAD_PARAMETERS;
    }
    const int counted = VexoCommon::CheckIfmrCandidateCount(param);
    if (counted != util::SUCCESS) {
        return counted;
    }
    if (cudaMemcpy(quantParam.dataDev, data.data(), n * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    // A percentile outside [0, 1] has no rank among the data.
    T max = 0;
    T min = 0;
    if (!VexoCommon::IfmrFunctorRange(data, param.maxPercentile, param.minPercentile, param.withOffset, max, min)) {
        VEXO_ERROR_AS("QuantIfmrInternelGpu", "maxSize > length may rise array bound error!");
        return util::ILLEGAL_SCALE;
    }
    // What the CPU refuses whatever its search (an infinite extreme, a start ratio that is
    // no number), this search would turn into the factors of a clip of 0.
    const int started = VexoCommon::CheckIfmrStartFactors(param, max, min);
    if (started != util::SUCCESS) {
        return started;
    }
    const T best = SearchBestMaxGpu(max, min, data, param, quantParam);
    float scale = 0.0f;
    int offset = 0;
    const int ret = CalScaleOffset(best, min, scale, offset, param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (cudaMemcpy(quantParam.scaleDev, &scale, sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess ||
        cudaMemcpy(quantParam.offsetDev, &offset, sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    quantParam.scaleHost[0] = scale;
    quantParam.offsetHost[0] = offset;
    return util::SUCCESS;
}

template <typename T>
int QuantIfmrFunctor<util::GpuDevice, T>::operator()(vexo_tf::IfmrParam param, int& batchCount, int& batchNum,
    InputParam<T>& input, DataQuantParam<T> quantParam) const
{
    const BatchStep step = AdvanceBatch(batchCount, batchNum);
    if (step.accumulate && input.count != 0) {
        if (input.count < 0) {
            return util::BAD_PARAMETERS;
        }
        const size_t count = static_cast<size_t>(input.count);
        std::unique_ptr<float[]> host(new (std::nothrow) float[count]);
        if (!host) {
            return util::COPY_FAILED;  // the status of the copy this buffer was for
        }
        if (cudaMemcpy(host.get(), input.data, count * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
            return util::COPY_FAILED;
        }
        try {
            input.accumulated.insert(input.accumulated.end(), host.get(), host.get() + count);
        } catch (const std::exception&) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
    }
    if (!step.calibrate) {
        return util::SUCCESS;
    }
    return QuantIfmrInternelGpu(input.accumulated, vexo_tf::ToCommon(param), quantParam);
}

template struct VEXO_EXPORT QuantIfmrFunctor<util::GpuDevice, float>;
template int QuantIfmrInternelGpu<float>(std::vector<float>&, VexoCommon::IfmrParam, DataQuantParam<float>);
template float SearchBestMaxGpu<float>(float, float, std::vector<float>&, VexoCommon::IfmrParam,
    DataQuantParam<float>);
template int CalScaleOffset<float>(float, float, float&, int&, VexoCommon::IfmrParam);

}  // namespace VexoTfOp
