#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>

#include <cfloat>
#include <climits>
#include <cmath>

#include "cuda_check.h"
#include "ifmr_core.h"
#include "ifmr_cuda.h"
#include "quant_math.h"
#include "scale_offset.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kThreads = 512;

// The kernels' scales are repaired by replacing a magnitude below DBL_EPSILON with 1 and
// never refused; the host's final scale goes through util::ProcessScale.
//
// Grid with offset: float data derive the scale in float, double data in double rounded to
// float, as the float instance holds it; everything after it is in T.
VEXO_HD_INLINE float KernelScaleWithOffset(float lo, float hi, float levels)
{
    float s = util::RangeOverLevels(hi, lo, levels);
    util::OneForTinyMagnitude::Apply(s);
    return s;
}

VEXO_HD_INLINE double KernelScaleWithOffset(double lo, double hi, float levels)
{
    float s = util::ScaleOfRange(hi, lo, static_cast<double>(levels));
    util::OneForTinyMagnitude::Apply(s);
    return static_cast<double>(s);
}

template <typename T>
VEXO_HD_INLINE T ErrorWithOffset(T x, T lo, T hi, T s)
{
    const T y = x > hi ? hi : (x < lo ? lo : x);
    const T d = s * util::RoundHalfAwayInT(y / s) - x;
    return d * d;
}

// Symmetric grid: the clip's sign picks the divisor (2^(n-1) - 1 for a positive clip,
// 2^(n-1) otherwise, both held as floats) and the data are clipped to +-|clip|. The scale
// is a double in both instances: the float one divides in float and widens, the double one
// divides in double.
VEXO_HD_INLINE double KernelSymmetricScale(float clip, unsigned int numBits)
{
    const double p = util::HalfPowerUnsigned(numBits);
    double s = static_cast<double>(util::PlainSymmetricScale(::fabsf(clip), clip > 0, static_cast<float>(p),
        static_cast<float>(p - 1.0)));
    util::OneForTinyMagnitude::Apply(s);
    return s;
}

VEXO_HD_INLINE double KernelSymmetricScale(double clip, unsigned int numBits)
{
    const double p = util::HalfPowerUnsigned(numBits);
    double s = util::PlainSymmetricScale(::fabs(clip), clip > 0, static_cast<double>(static_cast<float>(p)),
        static_cast<double>(static_cast<float>(p - 1.0)));
    util::OneForTinyMagnitude::Apply(s);
    return s;
}

// The float instance clips in float but rounds and subtracts in double.
VEXO_HD_INLINE float ErrorWithoutOffset(float x, float a, double s)
{
    const float y = x > a ? a : (x < -a ? -a : x);
    const float e = static_cast<float>(s * util::RoundHalfAway(static_cast<double>(y) / s) - static_cast<double>(x));
    return e * e;
}

VEXO_HD_INLINE double ErrorWithoutOffset(double x, double a, double s)
{
    const double y = x > a ? a : (x < -a ? -a : x);
    const double e = s * util::RoundHalfAway(y / s) - x;
    return e * e;
}

VEXO_HD_INLINE float AbsT(float x) { return ::fabsf(x); }
VEXO_HD_INLINE double AbsT(double x) { return ::fabs(x); }

VEXO_HD_INLINE float RoundQuotient(float x, float scale)
{
    return util::RoundHalfAwayF(x / scale);
}

VEXO_HD_INLINE double RoundQuotient(double x, float scale)
{
    return util::RoundHalfAway(x / static_cast<double>(scale));
}

}  // namespace

template <typename T>
__global__ void EvalErrorWithOffset(T* data, T lo, T hi, T* error, util::ClipInfo clipInfo, unsigned int n)
{
    // 2^n - 1 held as a float by both instances.
    const float levels = static_cast<float>(util::LevelsWithOffset(clipInfo.numBits));
    const T s = KernelScaleWithOffset(lo, hi, levels);
    const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
    for (unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        error[i] = ErrorWithOffset(data[i], lo, hi, s);
    }
}

template <typename T>
__global__ void EvalErrorWithoutOffset(T* data, T clip, T* error, util::ClipInfo clipInfo, unsigned int n)
{
    const T a = AbsT(clip);
    const double s = KernelSymmetricScale(clip, clipInfo.numBits);
    const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
    for (unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        error[i] = ErrorWithoutOffset(data[i], a, s);
    }
}

template <typename T>
__global__ void ImfrQuantQuantize(T* data, unsigned int n, int numBits, int qmin, int qmax, float scale, int offset)
{
    (void)numBits;
    const unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) {
        // Code and offset added wide and clamped before narrowing: no int overflow.
        long long code = static_cast<long long>(util::SaturateToInt(RoundQuotient(data[i], scale))) + offset;
        code = code < qmin ? qmin : (code > qmax ? qmax : code);
        data[i] = util::DequantizeCode<T>(static_cast<int>(code), scale, offset);
    }
}

namespace {

template <typename T>
cudaError_t LaunchError(T* data, T lo, T hi, T* error, bool withOffset, util::ClipInfo clipInfo,
    unsigned int length)
{
    if (length == 0) {
        return cudaSuccess;
    }
    // Counted unsigned: the exported CalcErrorGpu and MultiLevel take lengths beyond INT_MAX,
    // which an int count would turn into no launch at all (at most 2^23 blocks here).
    const unsigned int blocks = static_cast<unsigned int>(util::BlocksFor(length));
    if (withOffset) {
        return VEXO_LAUNCH_CHECKED(EvalErrorWithOffset<T>, blocks, kThreads, 0, data, lo, hi, error, clipInfo, length);
    }
    return VEXO_LAUNCH_CHECKED(EvalErrorWithoutOffset<T>, blocks, kThreads, 0, data, hi, error, clipInfo, length);
}

template <typename T>
int CheckIfmrQuantParams(const T* data, const util::FloatData& scale, const util::IntData& offset)
{
    if (data == nullptr) {
        VEXO_ERROR_AS("CheckIfmrQuantParams", "Empty pointer, all input tensor is empty");
        return util::BAD_PARAMETERS;
    }
    if (scale.length != 1 || offset.length != 1) {
        VEXO_ERROR_AS("CheckIfmrQuantParams", "scale.length = %d and offset.length = %d should be 1.",
            static_cast<int>(scale.length), static_cast<int>(offset.length));
        return util::BAD_PARAMETERS;
    }
    // Both modes go through element 0 of each host array.
    if (scale.data == nullptr || offset.data == nullptr) {
        VEXO_ERROR_AS("CheckIfmrQuantParams", "Empty pointer, scale.data and offset.data should not be null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Percentile extremes of the host copy. The k-th values are selected exactly as the CPU
// twin selects them (the float product is floored the same way whichever width floors
// it), so a percentile outside [0, 1] is refused here as it is there.
template <typename T>
int findMaxMinWithPercentile(unsigned int length, const T* work, T* hostData, T& max, T& min,
    float maxPercentile, float minPercentile)
{
    if (work == nullptr) {
        VEXO_ERROR_AS("findMaxMinWithPercentile", "Empty pointer.");
        return util::BAD_PARAMETERS;
    }
    if (length == 0) {
        VEXO_ERROR_AS("findMaxMinWithPercentile", "data length is 0.");
        return util::BAD_PARAMETERS;
    }
    VexoCommon::MaxMinValue<T> ext{max, min};
    const int ret = VexoCommon::FindMaxAndMinValueWithPercentile(hostData, length, ext, maxPercentile, minPercentile);
    if (ret != util::SUCCESS) {
        return ret;
    }
    max = ext.max > max ? ext.max : max;
    min = ext.min < min ? ext.min : min;
    return util::SUCCESS;
}

// The search: candidates 0 .. count - 1, each scored by the summed error of MultiLevel; a
// sum must beat DBL_MAX to lead, and equal sums keep the earlier candidate. With offset the
// clip is ratio * max and a clip below min is skipped; without, ratio * v keeps the sign of
// the dominant extreme v, which picks the kernel's divisor.
template <typename T>
int IfmrQuantData(T* work, unsigned int length, T max, T min, const VexoCommon::IfmrParam& param, int& best)
{
    if (work == nullptr) {
        VEXO_ERROR_AS("IfmrQuantData", "Empty pointer");
        return util::BAD_PARAMETERS;
    }
    // A reversed range, a step of 0 or any count that is no finite number gives no candidate
    // and the start ratio stands, as on the CPU.
    const unsigned int count = VexoCommon::IfmrCandidateCount(param);
    if (count == 0) {
        VEXO_ERROR_AS("IfmrQuantData", "maxSize should not be 0.");
        return util::SUCCESS;
    }
    const T magnitude = param.withOffset ? max : VexoCommon::DominantExtreme(max, min);
    auto leader = VexoCommon::BestCandidate<double>::MustBeat(DBL_MAX);
    const int ret = VexoCommon::RunCandidates(count, leader, [&](unsigned int i, bool& skipped, double& score) {
        const T clip = VexoCommon::IfmrCandidateClip(param, i, magnitude);
        if (param.withOffset && min > clip) {
            skipped = true;
            return util::SUCCESS;
        }
        T error = 0;
        const int status = MultiLevel(work, param, min, clip, util::ClipInfo{i, param.numBits}, length, error);
        score = static_cast<double>(error);
        return status;
    });
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (leader.scored) {
        best = static_cast<int>(leader.index);
    }
    return util::SUCCESS;
}

// Scale and offset of the best candidate: 2^n - 1 held as a float, divided by in T (float
// data in float, double data in double); the offset rounded in T and subtracted in double.
template <typename T>
int ScaleWithOffset(T max, T min, const VexoCommon::IfmrParam& param, int best, float& scale, int& offset)
{
    const float levels = static_cast<float>(util::LevelsWithOffset(param.numBits));
    return VexoCommon::IfmrFactorsWithOffset<util::RejectIllegalScale, util::SubtractInDouble>(param, best, max, min,
        static_cast<T>(levels), std::trunc(util::HalfPowerUnsigned(param.numBits)), scale, offset);
}

// The symmetric divisors are 2^(n-1) and 2^(n-1) - 1 with n - 1 unsigned, as floats.
template <typename T>
int ScaleWithoutOffset(T max, T min, const VexoCommon::IfmrParam& param, int best, float& scale)
{
    const double p = util::HalfPowerUnsigned(param.numBits);
    return VexoCommon::IfmrScaleWithoutOffset<util::RejectIllegalScale>(param, best, max, min, static_cast<float>(p),
        static_cast<float>(p - 1.0), scale);
}

template <typename T>
int IfmrQuantCalibration(T* work, T* hostData, unsigned int length, util::FloatData scale,
    const VexoCommon::IfmrParam& param, util::IntData offset)
{
    int ret = CheckIfmrQuantParams(work, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("IfmrQuantCalibration", "CheckIfmrQuantParams failed.");
        return ret;
    }
    T max = 0;
    T min = 0;
    ret = findMaxMinWithPercentile(length, work, hostData, max, min, param.maxPercentile, param.minPercentile);
    if (ret != util::SUCCESS) {
        return ret;
    }
    int best = 0;
    if (param.withOffset) {
        ret = IfmrQuantData(work, length, max, min, param, best);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS("IfmrQuantCalibration", "IfmrQuantWithOffset failed.");
            return ret;
        }
        ret = ScaleWithOffset(max, min, param, best, scale.data[0], offset.data[0]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS("IfmrQuantCalibration", "IfmrQuantCalibration with offset scale is illegal.");
            return ret;
        }
        return util::SUCCESS;
    }
    ret = IfmrQuantData(work, length, max, min, param, best);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("IfmrQuantCalibration", "IfmrQuantWithoutOffset failed.");
        return ret;
    }
    ret = ScaleWithoutOffset(max, min, param, best, scale.data[0]);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("IfmrQuantCalibration", "IfmrQuantCalibration without offset scale is illegal.");
        return ret;
    }
    offset.data[0] = 0;
    return util::SUCCESS;
}

template <typename T>
int IfmrQuantInference(T* deviceData, unsigned int length, util::FloatData scale, util::IntData offset,
    const VexoCommon::IfmrParam& param)
{
    const int ret = CheckIfmrQuantParams(deviceData, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("IfmrQuantInference", "CheckIfmrQuantParams failed.");
        return ret;
    }
    const unsigned int blocks = length / kThreads + (length % kThreads != 0 ? 1u : 0u);
    const float s = scale.data[0];
    const int o = offset.data[0];
    if (s < static_cast<float>(DBL_EPSILON) || std::isinf(s)) {
        VEXO_ERROR_AS("IfmrQuantInference", "IfmrQuantInference scale is zero or inf!");
        return util::ILLEGAL_SCALE;
    }
    if (blocks == 0) {
        return util::SUCCESS;
    }
    // numBits - 1 unsigned, as in the calibration: 0 bits give an unbounded grid.
    const double half = util::HalfPowerUnsigned(param.numBits);
    // A refused launch leaves the data unquantized: that is a failure, not a result.
    if (CudaFailed(VEXO_LAUNCH_CHECKED(ImfrQuantQuantize<T>, blocks, kThreads, 0, deviceData, length,
                       static_cast<int>(param.numBits), util::SaturateToInt(-std::trunc(half)),
                       util::SaturateToInt(std::trunc(half - 1.0)), s, o),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int IfmrQuantInternel(T* deviceData, T* hostData, unsigned int length, const VexoCommon::IfmrParam& param,
    util::FloatData scale, util::IntData offset)
{
    if (deviceData == nullptr) {
        VEXO_ERROR_AS("IfmrQuantInternel", "Empty pointer");
        return util::BAD_PARAMETERS;
    }
    if (param.calibration > 1) {
        VEXO_ERROR_AS("IfmrQuantInternel", "ifmrParam.calibration = %d.", static_cast<int>(param.calibration));
        return util::BAD_PARAMETERS;
    }
    // The kernels index with int grids.
    if (length > static_cast<unsigned int>(INT_MAX)) {
        VEXO_ERROR_AS("IfmrQuantInternel", "input data length = %u exceeds the device index range.", length);
        return util::BAD_PARAMETERS;
    }
    if (param.calibration == 1) {
        const int ret = IfmrQuantInference(deviceData, length, scale, offset, param);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS("IfmrQuantInternel", "IfmrQuantInternel inference failed.");
        }
        return ret;
    }
    if (hostData == nullptr && length != 0) {
        VEXO_ERROR_AS("IfmrQuantInternel", "Empty pointer, all input tensor is empty");
        return util::BAD_PARAMETERS;
    }
    const int counted = VexoCommon::CheckIfmrCandidateCount(param);
    if (counted != util::SUCCESS) {
        return counted;
    }
    T* work = nullptr;
    if (CudaFailed(cudaMalloc(reinterpret_cast<void**>(&work), static_cast<size_t>(length) * sizeof(T)), __LINE__)) {
        return util::CUDA_FAILED;
    }
    int ret = util::SUCCESS;
    if (length != 0 &&
        CudaFailed(cudaMemcpy(work, hostData, static_cast<size_t>(length) * sizeof(T), cudaMemcpyHostToDevice),
            __LINE__)) {
        ret = util::CUDA_FAILED;
    } else {
        ret = IfmrQuantCalibration(work, hostData, length, scale, param, offset);
    }
    if (CudaFailed(cudaFree(work), __LINE__)) {
        return util::CUDA_FAILED;
    }
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("IfmrQuantInternel", "IfmrQuantInternel calibration failed.");
    }
    return ret;
}

}  // namespace

template <typename T>
int MultiLevel(T* data, VexoCommon::IfmrParam param, T min, T clip, util::ClipInfo clipInfo, unsigned int length,
    T& error)
{
    T* errors = nullptr;
    if (CudaFailed(cudaMalloc(reinterpret_cast<void**>(&errors), static_cast<size_t>(length) * sizeof(T)),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    // A launch that did not run would leave the sum to uninitialised memory.
    if (CudaFailed(LaunchError(data, min, clip, errors, param.withOffset, clipInfo, length), __LINE__)) {
        (void)cudaFree(errors);
        return util::CUDA_FAILED;
    }
    const thrust::device_ptr<T> first = thrust::device_pointer_cast(errors);
    error = thrust::reduce(thrust::device, first, first + length, static_cast<T>(0), thrust::plus<T>());
    if (CudaFailed(cudaFree(errors), __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

namespace VexoCommon {

int IfmrQuantGpu(float* deviceData, float* hostData, unsigned int length, IfmrParam param, util::FloatData scale,
    util::IntData offset)
{
    return IfmrQuantInternel(deviceData, hostData, length, param, scale, offset);
}

int IfmrQuantGpu(double* deviceData, double* hostData, unsigned int length, IfmrParam param, util::FloatData scale,
    util::IntData offset)
{
    return IfmrQuantInternel(deviceData, hostData, length, param, scale, offset);
}

template <typename T>
void CalcErrorGpu(T* data, T* min, T* max, T* error, bool withOffset, util::ClipInfo clipInfo, unsigned int length)
{
    LaunchError(data, *min, *max, error, withOffset, clipInfo, length);
}

template void CalcErrorGpu<float>(float*, float*, float*, float*, bool, util::ClipInfo, unsigned int);

}  // namespace VexoCommon

template int MultiLevel<float>(float*, VexoCommon::IfmrParam, float, float, util::ClipInfo, unsigned int, float&);
template int MultiLevel<double>(double*, VexoCommon::IfmrParam, double, double, util::ClipInfo, unsigned int,
    double&);
