// IFMR activation calibration on the CPU: percentile extremes, then a clip-ratio search
// scored by the mean squared error of fake quantization.
#ifndef VEXO_IFMR_H
#define VEXO_IFMR_H

#include <cmath>
#include <cstddef>

#include "vexo_defs.h"
#include "vexo_report.h"
#include "vexo_status.h"
#include "vexo_types.h"

namespace VexoCommon {

// The operator side passes its own record with the same layout in place of this one.
struct IfmrParam {
    unsigned int calibration;  // 0 calibrate, 1 fake-quantize with the given factors
    unsigned int numBits;
    bool withOffset;
    float startRatio;
    float endRatio;
    float step;
    float maxPercentile;
    float minPercentile;
};
static_assert(sizeof(IfmrParam) == 32 && offsetof(IfmrParam, numBits) == 4 &&
        offsetof(IfmrParam, withOffset) == 8 && offsetof(IfmrParam, startRatio) == 12 &&
        offsetof(IfmrParam, endRatio) == 16 && offsetof(IfmrParam, step) == 20 &&
        offsetof(IfmrParam, maxPercentile) == 24 && offsetof(IfmrParam, minPercentile) == 28,
    "IfmrParam is shared field for field with the operator-side record");

template <typename T>
struct MaxMinValue {
    T max;
    T min;
};

// Number of clip ratios tried: trunc((end - start) / step + 1), all in float. A count that
// is not finite or not positive (step 0, a reversed range) tries none; a count beyond the
// 32-bit index range saturates.
inline unsigned int IfmrCandidateCount(const IfmrParam& param)
{
    const float count = (param.endRatio - param.startRatio) / param.step + 1.0f;
    if (!(count >= 1.0f) || std::isinf(count)) {
        return 0;
    }
    if (count >= 4294967296.0f) {
        return 0xFFFFFFFFu;
    }
    return static_cast<unsigned int>(count);
}

// Most clip ratios one calibration tries. The usual 0.7 to 1.3 by 0.01 is 60; every
// candidate is a pass over the whole tensor, so a step fine enough to pass this bound (or a
// count that saturated) would keep a call busy for hours and is refused as a mistake.
constexpr unsigned int kIfmrMaxCandidates = 100000;

// The one bound every IFMR search checks before any work: 0, or 0xFFFF0006 after a report.
inline int CheckIfmrCandidateCount(const IfmrParam& param)
{
    const unsigned int count = IfmrCandidateCount(param);
    if (count > kIfmrMaxCandidates) {
        VEXO_ERROR("Ratios from %g to %g by %g give %u candidates, more than %u.",
            static_cast<double>(param.startRatio), static_cast<double>(param.endRatio),
            static_cast<double>(param.step), count, kIfmrMaxCandidates);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Ratio of candidate i; float(i) * step + start in float, no fused multiply-add. Candidate
// 0 is the start itself, also when a non-finite step would make 0 * step NaN.
inline float IfmrCandidateRatio(const IfmrParam& param, unsigned int i)
{
    if (i == 0) {
        return param.startRatio;
    }
    const float scaled = static_cast<float>(i) * param.step;
    return scaled + param.startRatio;
}

// Orders of the percentile selections; NaN ranks after every number in both, so a
// selection is well defined on any data.
template <typename T>
struct LargerFirst {
    bool operator()(T a, T b) const { return a > b || (b != b && a == a); }
};
template <typename T>
struct SmallerFirst {
    bool operator()(T a, T b) const { return a < b || (b != b && a == a); }
};

// Rank of the GPU functors' percentile selection: trunc(n * (1 - p) + 1) in float, or 0
// when that is not a rank of the n elements (a percentile outside [0, 1], NaN, n = 0).
inline unsigned int IfmrPercentileRank(size_t n, float percentile)
{
    const float k = static_cast<float>(n) * (1.0f - percentile) + 1.0f;
    const double rank = std::trunc(static_cast<double>(k));
    if (!(rank >= 1.0 && rank <= static_cast<double>(n))) {
        return 0;
    }
    return static_cast<unsigned int>(rank);
}

// Clip range of the activation calibrations: with offset the range is widened to hold 0;
// without, the extreme of larger magnitude (min on a tie) becomes max and min becomes 0.
template <typename T>
inline void ActivationRange(T& max, T& min, bool withOffset)
{
    if (withOffset) {
        max = max > 0 ? max : 0;
        min = min < 0 ? min : 0;
        return;
    }
    max = (max < 0 ? -max : max) > (min < 0 ? -min : min) ? max : min;
    min = 0;
}

// Calibration (writes scale.data[0], offset.data[0]) or inference (fake-quantizes data in
// place with them), as param.calibration selects. Both descriptors must have length 1.
VEXO_EXPORT int IfmrQuant(float* data, unsigned int length, const IfmrParam& param,
    const util::FloatData& scale, const util::IntData& offset);
VEXO_EXPORT int IfmrQuant(double* data, unsigned int length, const IfmrParam& param,
    const util::FloatData& scale, const util::IntData& offset);

// max = the k-th largest value (0 if not positive), min = the k-th smallest (0 if not
// negative), k derived from each percentile. data is only read.
template <typename T>
VEXO_EXPORT int FindMaxAndMinValueWithPercentile(T* data, unsigned int length, MaxMinValue<T>& out,
    float maxPercentile, float minPercentile);

// Inference fake quantization in place.
template <typename T>
VEXO_EXPORT int ClipAndQuant(T* data, unsigned int length, int numBits, float scale, int offset);

}  // namespace VexoCommon

#endif  // VEXO_IFMR_H
