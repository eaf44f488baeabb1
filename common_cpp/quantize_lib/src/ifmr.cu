#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>

#include <cfloat>
#include <climits>
#include <cmath>

#include "cuda_check.h"
#include "ifmr_cuda.h"
#include "quant_math.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kThreads = 512;

// 2^e exactly as pow(2.0, e) gives it for an integer e (infinite from 2^1024 on), without
// a library pow in every device thread.
VEXO_HD_INLINE double Pow2(unsigned int e)
{
    return ::ldexp(1.0, static_cast<int>(e > 2048u ? 2048u : e));
}

// 2^n - 1 levels of the grid with offset: computed in double, used as a float by both
// instances.
VEXO_HD_INLINE float LevelsWithOffset(unsigned int numBits)
{
    return static_cast<float>(Pow2(numBits) - 1.0);
}

// 2^(n-1) with n - 1 taken unsigned, as the divisors of the symmetric grid use it.
VEXO_HD_INLINE double HalfPower(unsigned int numBits)
{
    return Pow2(numBits - 1u);
}

// Squared error of one element for the clip range [lo, hi]. The float instance works in
// float; the double one derives its scale in float, as the float instance does, and
// everything after it in double.
VEXO_HD_INLINE float ErrorWithOffset(float x, float lo, float hi, float levels)
{
    float s = (hi - lo) / levels;
    if (::fabsf(s) < static_cast<float>(DBL_EPSILON)) {
        s = 1.0f;
    }
    const float y = x > hi ? hi : (x < lo ? lo : x);
    const float d = s * util::RoundHalfAwayF(y / s) - x;
    return d * d;
}

VEXO_HD_INLINE double ErrorWithOffset(double x, double lo, double hi, float levels)
{
    float sf = static_cast<float>((hi - lo) / static_cast<double>(levels));
    if (::fabsf(sf) < static_cast<float>(DBL_EPSILON)) {
        sf = 1.0f;
    }
    const double s = static_cast<double>(sf);
    const double y = x > hi ? hi : (x < lo ? lo : x);
    const double d = s * util::RoundHalfAway(y / s) - x;
    return d * d;
}

// Symmetric grid: the clip's sign picks the divisor (2^(n-1) - 1 for a positive clip,
// 2^(n-1) otherwise) and the data are clipped to +-|clip|. The scale is a double in both
// instances: the float one divides in float and widens, the double one divides in double.
VEXO_HD_INLINE float SymmetricDivisor(double clip, unsigned int numBits)
{
    const double p = HalfPower(numBits);
    return static_cast<float>(clip > 0 ? p - 1.0 : p);
}

VEXO_HD_INLINE double SymmetricScale(float clip, unsigned int numBits)
{
    const double s = static_cast<double>(::fabsf(clip) / SymmetricDivisor(clip, numBits));
    return ::fabs(s) < DBL_EPSILON ? 1.0 : s;
}

VEXO_HD_INLINE double SymmetricScale(double clip, unsigned int numBits)
{
    const double s = ::fabs(clip) / static_cast<double>(SymmetricDivisor(clip, numBits));
    return ::fabs(s) < DBL_EPSILON ? 1.0 : s;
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
    const float levels = LevelsWithOffset(clipInfo.numBits);
    const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
    for (unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        error[i] = ErrorWithOffset(data[i], lo, hi, levels);
    }
}

template <typename T>
__global__ void EvalErrorWithoutOffset(T* data, T clip, T* error, util::ClipInfo clipInfo, unsigned int n)
{
    const T a = AbsT(clip);
    const double s = SymmetricScale(clip, clipInfo.numBits);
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

// The clip of candidate i: with offset ratio * max; without, ratio * v, keeping the sign of
// the extreme of larger magnitude v (equal magnitudes take min).
template <typename T>
T CandidateClip(const VexoCommon::IfmrParam& param, unsigned int i, T max, T min)
{
    const T ratio = static_cast<T>(VexoCommon::IfmrCandidateRatio(param, i));
    if (param.withOffset) {
        return ratio * max;
    }
    const T v = std::fabs(max) > std::fabs(min) ? max : min;
    return ratio * v;
}

template <typename T>
int IfmrQuantData(T* work, unsigned int length, T max, T min, const VexoCommon::IfmrParam& param, int& best)
{
    if (work == nullptr) {
        VEXO_ERROR_AS("IfmrQuantData", "Empty pointer");
        return util::BAD_PARAMETERS;
    }
    // A reversed range or a step of 0 gives no candidate, as on the CPU.
    const unsigned int count = VexoCommon::IfmrCandidateCount(param);
    if (count == 0) {
        VEXO_ERROR_AS("IfmrQuantData", "maxSize should not be 0.");
        return util::SUCCESS;
    }
    double bestError = DBL_MAX;
    for (unsigned int i = 0; i < count; ++i) {
        const T clip = CandidateClip(param, i, max, min);
        if (param.withOffset && min > clip) {
            continue;
        }
        T error = 0;
        const int ret = MultiLevel(work, param, min, clip, util::ClipInfo{i, param.numBits}, length, error);
        if (ret != util::SUCCESS) {
            return ret;
        }
        // Strictly smaller: equal sums keep the earlier candidate.
        if (static_cast<double>(error) < bestError) {
            bestError = static_cast<double>(error);
            best = static_cast<int>(i);
        }
    }
    return util::SUCCESS;
}

// Scale and offset of the best candidate, float data.
int ScaleWithOffset(float max, float min, const VexoCommon::IfmrParam& param, int best, float& scale, int& offset)
{
    const float levels = LevelsWithOffset(param.numBits);
    const float clipMax = VexoCommon::IfmrCandidateRatio(param, static_cast<unsigned int>(best)) * max;
    scale = (clipMax - min) / levels;
    const int ret = util::ProcessScale(scale);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const double half = std::trunc(HalfPower(param.numBits));
    offset = util::SaturateToInt(-static_cast<double>(util::RoundHalfAwayF(min / scale)) - half);
    return util::SUCCESS;
}

// Double data: the clip rounded to float, the scale's subtraction and division in double.
int ScaleWithOffset(double max, double min, const VexoCommon::IfmrParam& param, int best, float& scale, int& offset)
{
    const float levels = LevelsWithOffset(param.numBits);
    const double ratio = VexoCommon::IfmrCandidateRatio(param, static_cast<unsigned int>(best));
    const float clipMax = static_cast<float>(ratio * max);
    scale = static_cast<float>((static_cast<double>(clipMax) - min) / static_cast<double>(levels));
    const int ret = util::ProcessScale(scale);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const double half = std::trunc(HalfPower(param.numBits));
    offset = util::SaturateToInt(-util::RoundHalfAway(min / static_cast<double>(scale)) - half);
    return util::SUCCESS;
}

template <typename T>
int ScaleWithoutOffset(T max, T min, const VexoCommon::IfmrParam& param, int best, float& scale)
{
    const double p = HalfPower(param.numBits);
    const float pos = static_cast<float>(p);
    const float posM1 = static_cast<float>(p - 1.0);
    const float v = static_cast<float>(std::fabs(max) > std::fabs(min) ? max : min);
    const float clip = std::fabs(v) * VexoCommon::IfmrCandidateRatio(param, static_cast<unsigned int>(best));
    scale = v > 0 ? clip / posM1 : clip / pos;
    return util::ProcessScale(scale);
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
    const double half = HalfPower(param.numBits);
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
