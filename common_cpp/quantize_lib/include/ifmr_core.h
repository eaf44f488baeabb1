// What every IFMR layer (CPU, GPU, the operator-side and the standalone functors) shares
// besides the record of ifmr.h: the percentile ranks and the clip range they give, the
// candidate ratios and the rule that keeps the best one, and the final factors. The layers
// differ on purpose in a few points (which percentile rank, which candidates, how a scale
// is repaired); each such point is a named function or policy here, and each layer picks
// its own. Not installed: callers see the record and the entry points only.
#ifndef VEXO_IFMR_CORE_H
#define VEXO_IFMR_CORE_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ifmr.h"
#include "scale_offset.h"
#include "vexo_defs.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {

// ---- Percentile ranks and the clip range ----------------------------------------------

// k of the CPU percentile (the calibration entries of both CPU and GPU): 1 for exactly 1,
// else length - floor(length * p) with the product in float. 0 for a k outside 1..length
// (negative, above 1 or NaN percentiles, length 0); the subtraction is done wide so that it
// cannot wrap into range.
inline unsigned int IfmrPercentileK(unsigned int length, float percentile)
{
    if (std::fabs(percentile - 1.0f) < static_cast<float>(DBL_EPSILON)) {
        return length >= 1 ? 1 : 0;
    }
    const float product = static_cast<float>(length) * percentile;
    const double k = static_cast<double>(length) - std::floor(static_cast<double>(product));
    if (!(k >= 1.0 && k <= static_cast<double>(length))) {
        return 0;
    }
    return static_cast<unsigned int>(k);
}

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

// The extreme of larger magnitude, equal magnitudes taking min: what a symmetric grid must
// cover. Its sign picks the side of the grid.
template <typename T>
VEXO_HD_INLINE T DominantExtreme(T max, T min)
{
    return (max < 0 ? -max : max) > (min < 0 ? -min : min) ? max : min;
}

// [min, max] widened to hold 0; a NaN bound becomes 0.
template <typename T>
VEXO_HD_INLINE void RangeHoldingZero(T& max, T& min)
{
    max = max > 0 ? max : 0;
    min = min < 0 ? min : 0;
}

// Clip range of the activation calibrations: with offset the range is widened to hold 0;
// without, the dominant extreme becomes max and min becomes 0.
template <typename T>
VEXO_HD_INLINE void ActivationRange(T& max, T& min, bool withOffset)
{
    if (withOffset) {
        RangeHoldingZero(max, min);
        return;
    }
    max = DominantExtreme(max, min);
    min = 0;
}

// The functors' clip range: the element of rank IfmrPercentileRank from the top for max and
// from the bottom for min (selection gives the element a partial sort would put there, and
// leaves data reordered), then ActivationRange. False, with nothing selected, when either
// percentile has no rank among the data.
template <typename T>
bool IfmrFunctorRange(std::vector<T>& data, float maxPercentile, float minPercentile, bool withOffset, T& max,
    T& min)
{
    const unsigned int kMin = IfmrPercentileRank(data.size(), minPercentile);
    const unsigned int kMax = IfmrPercentileRank(data.size(), maxPercentile);
    if (kMin == 0 || kMax == 0) {
        return false;
    }
    std::nth_element(data.begin(), data.begin() + (kMax - 1), data.end(), LargerFirst<T>());
    max = data[kMax - 1];
    std::nth_element(data.begin(), data.begin() + (kMin - 1), data.end(), SmallerFirst<T>());
    min = data[kMin - 1];
    ActivationRange(max, min, withOffset);
    return true;
}

// ---- Candidates --------------------------------------------------------------------------

// (end - start) / step + 1 in float, the count before truncation.
inline float IfmrRawCandidateCount(const IfmrParam& param)
{
    return (param.endRatio - param.startRatio) / param.step + 1.0f;
}

// Number of clip ratios tried: trunc((end - start) / step + 1), all in float. A count that
// is no finite number (a zero step, a NaN, an infinite bound, a step so fine that the
// quotient overflows) tries none, and so does one below 1 (a reversed range): the start
// ratio stands. A finite count beyond the 32-bit index range saturates, for the check
// below to refuse.
inline unsigned int IfmrCandidateCount(const IfmrParam& param)
{
    const float count = IfmrRawCandidateCount(param);
    if (!std::isfinite(count) || !(count >= 1.0f)) {
        return 0;
    }
    if (count >= 4294967296.0f) {
        return 0xFFFFFFFFu;
    }
    return static_cast<unsigned int>(count);
}

// Most clip ratios one calibration tries. The usual 0.7 to 1.3 by 0.01 is 60; every
// candidate is a pass over the whole tensor, so a step fine enough to pass this bound would
// keep a call busy for hours and is refused as a mistake.
constexpr unsigned int kIfmrMaxCandidates = 100000;

// The one bound every IFMR search checks before any work: 0, or 0xFFFF0006 after a report.
inline int CheckIfmrCandidateCount(const IfmrParam& param)
{
    const unsigned int count = IfmrCandidateCount(param);
    if (count <= kIfmrMaxCandidates) {
        return util::SUCCESS;
    }
    // The count as computed, not as saturated.
    VEXO_ERROR("Ratios from %g to %g by %g give %g candidates, more than %u.",
        static_cast<double>(param.startRatio), static_cast<double>(param.endRatio),
        static_cast<double>(param.step), std::trunc(static_cast<double>(IfmrRawCandidateCount(param))),
        kIfmrMaxCandidates);
    return util::BAD_PARAMETERS;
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

// The functors score candidates 0 .. last, last = trunc((end - start) / step + 1): one more
// than the CPU, so their ratios run one step past endRatio, and candidate 0 also when last
// is 0 (an end less than a step below the start). A last that is no finite number or is
// negative scores none and the start ratio stands unscored, as on the CPU (the CPU does
// not score it either, so neither the skip rule nor a non-finite error can replace it).
// None either for a count past kIfmrMaxCandidates (reported).
inline bool IfmrFunctorStartStands(const IfmrParam& param)
{
    const float last = std::trunc(IfmrRawCandidateCount(param));
    return !std::isfinite(last) || last < 0.0f;
}

inline unsigned long long IfmrFunctorCandidateCount(const IfmrParam& param)
{
    if (IfmrFunctorStartStands(param) || CheckIfmrCandidateCount(param) != util::SUCCESS) {
        return 0;
    }
    return static_cast<unsigned long long>(std::trunc(IfmrRawCandidateCount(param))) + 1;
}

// Clip of candidate i: its ratio, widened to T, times the magnitude searched.
template <typename T>
inline T IfmrCandidateClip(const IfmrParam& param, unsigned int i, T magnitude)
{
    return static_cast<T>(IfmrCandidateRatio(param, i)) * magnitude;
}

// The functors' best clip where the start ratio stands unscored, as the CPU keeps it:
// start * magnitude, but never below min. A start clip below min (a negative start ratio)
// gives the CPU a negative scale, which its repair makes 1; min is the functor clip whose
// scale is repaired to 1 the same way (symmetric min is 0, where a negative clip would
// instead pick the negative side of the grid). NaN becomes min too.
template <typename T>
inline T IfmrFunctorStartClip(const IfmrParam& param, T magnitude, T min)
{
    const T clip = IfmrCandidateClip(param, 0, magnitude);
    return clip >= min ? clip : min;
}

// The best candidate of a search. A strictly smaller error replaces it, so equal errors
// keep the earlier candidate; how the search starts decides what a NaN or an enormous
// error does.
template <typename E>
struct BestCandidate {
    bool scored;   // some candidate leads
    bool bounded;  // a candidate must beat error to lead at all
    unsigned int index;
    E error;

    // The first candidate scored leads until a smaller error comes, so a NaN first error
    // keeps the lead (a min_element scan).
    static BestCandidate FirstScoredLeads() { return {false, false, 0u, E(0)}; }
    // A candidate leads only below bound; NaN never does. With none leading, index 0.
    static BestCandidate MustBeat(E bound) { return {false, true, 0u, bound}; }

    void Take(unsigned int i, E e)
    {
        if ((!scored && !bounded) || e < error) {
            scored = true;
            index = i;
            error = e;
        }
    }
};

// Scores candidates 0 .. count - 1 in order into best. score(i, skipped, error) returns 0
// with error set, or 0 with skipped set (the candidate takes no part), or a status that
// ends the search and is returned.
template <typename E, typename Score>
int RunCandidates(unsigned long long count, BestCandidate<E>& best, Score&& score)
{
    for (unsigned long long i = 0; i < count; ++i) {
        const unsigned int index = static_cast<unsigned int>(i);
        bool skipped = false;
        E error = E(0);
        const int ret = score(index, skipped, error);
        if (ret != util::SUCCESS) {
            return ret;
        }
        if (!skipped) {
            best.Take(index, error);
        }
    }
    return util::SUCCESS;
}

// ---- Final factors -------------------------------------------------------------------------

// The clip of the best candidate on a grid with offset: ratio * max, rounded to float in
// both instances (double data multiply in double first).
template <typename T>
inline T IfmrBestClipMax(const IfmrParam& param, int best, T max)
{
    return static_cast<T>(static_cast<float>(IfmrCandidateClip(param, static_cast<unsigned int>(best), max)));
}

// Scale and offset of the best candidate on a grid with offset (CPU and GPU calibration):
// (clipMax - min) / levels with the difference in T, divided in W by the level count as
// the layer holds it, repaired by Repair; offset from min / scale by OffsetRule.
template <typename Repair, typename OffsetRule, typename W, typename T>
inline int IfmrFactorsWithOffset(const IfmrParam& param, int best, T max, T min, W levels, double half,
    float& scale, int& offset)
{
    return util::ScaleOffsetWithOffset<Repair, OffsetRule>(IfmrBestClipMax(param, best, max), min, levels, half,
        scale, offset);
}

// Scale of the best candidate on the symmetric grid (CPU and GPU calibration): |v| * ratio
// in float over the side's level count, v the dominant extreme rounded to float; repaired
// by Repair. The divisors are the layer's, as floats.
template <typename Repair, typename T>
inline int IfmrScaleWithoutOffset(const IfmrParam& param, int best, T max, T min, float half, float halfMinusOne,
    float& scale)
{
    const float v = static_cast<float>(DominantExtreme(max, min));
    const float clip = std::fabs(v) * IfmrCandidateRatio(param, static_cast<unsigned int>(best));
    scale = util::PlainSymmetricScale(clip, v > 0, half, halfMinusOne);
    return Repair::Apply(scale);
}

// maxLimit of the CPU search and factors with offset: trunc(2^n - 1) as an int. From 32 bits
// on it saturates at INT_MAX, where the GPU twin's float count goes on to 2^n.
inline int IfmrCpuMaxLimitWithOffset(unsigned int numBits)
{
    return util::SaturateToInt(util::LevelsWithOffset(numBits));
}

// The CPU calibration's factors at the ratio of candidate best, from extremes as its
// percentile step gives them. With offset: divided by the int maxLimit (float data in
// float), the rounded code saturated before the half is subtracted. Symmetric: over
// trunc(2^(n-1)) - 1 or trunc(2^(n-1)) levels as floats, offset 0; the caller has made
// sure neither is 0. Repaired by util::ProcessScale; its refusal (reported) is returned
// with scale holding the refused value and offset untouched.
template <typename T>
int IfmrCpuFactors(const IfmrParam& param, int best, T max, T min, float& scale, int& offset)
{
    if (param.withOffset) {
        return IfmrFactorsWithOffset<util::RejectIllegalScale, util::SaturateCodeThenSubtract>(param, best, max, min,
            static_cast<T>(IfmrCpuMaxLimitWithOffset(param.numBits)), util::HalfLevels(param.numBits), scale,
            offset);
    }
    const int ret = IfmrScaleWithoutOffset<util::RejectIllegalScale>(param, best, max, min,
        static_cast<float>(util::HalfLevels(param.numBits)),
        static_cast<float>(util::HalfLevelsMinusOne(param.numBits)), scale);
    if (ret != util::SUCCESS) {
        return ret;
    }
    offset = 0;
    return util::SUCCESS;
}

// ---- Refusals every layer shares ---------------------------------------------------------

// A start ratio that is no finite number, or an infinite extreme, leaves the CPU and GPU
// calibrations no usable candidate (every scale refused or every error NaN): the start
// ratio stands, and they refuse the calibration where util::ProcessScale refuses its scale
// (+inf or NaN; -inf is repaired to 1). Only the CPU's symmetric search differs, where a
// negative step carries it below 0: it scores those ratios at scale 1 and keeps one. The
// functors' searches end on a clip of 0 there and would hand back a scale for a range that
// has none, so they ask this before searching: the CPU's own factors at the start ratio,
// into locals. max and min as the functors hold them (symmetric: the dominant extreme and
// 0); a NaN extreme counts as 0, as the CPU's percentile step makes it. A finite start
// with finite extremes passes untouched. 0, or ILLEGAL_SCALE after the reports.
template <typename T>
int CheckIfmrStartFactors(const IfmrParam& param, T max, T min)
{
    if (std::isfinite(param.startRatio) && !std::isinf(max) && !std::isinf(min)) {
        return util::SUCCESS;
    }
    max = max == max ? max : T(0);
    min = min == min ? min : T(0);
    float scale = 0.0f;
    int offset = 0;
    // The CPU refuses a symmetric grid without a level on either side whatever the range.
    const bool levels = param.withOffset ||
        (util::HalfLevels(param.numBits) != 0 && util::HalfLevelsMinusOne(param.numBits) != 0);
    const int ret = levels ? IfmrCpuFactors(param, 0, max, min, scale, offset) : util::ILLEGAL_SCALE;
    if (ret != util::SUCCESS) {
        VEXO_ERROR("Not support start ratio %g on the clip range [%g, %g].", static_cast<double>(param.startRatio),
            static_cast<double>(min), static_cast<double>(max));
        return ret;
    }
    return util::SUCCESS;
}

}  // namespace VexoCommon

#endif  // VEXO_IFMR_CORE_H
