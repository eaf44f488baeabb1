// Scale and offset of a clip range, one derivation for HFMG, IFMR (CPU, GPU and both functor
// layers) and NUQ's initial grid. The callers differ in a few deliberate points, and each
// point is a parameter or a policy whose name says what it does:
//   - the type the division is done in (float or double) and the level count it divides by;
//   - what happens to a tiny, huge or NaN scale (the repair policies below);
//   - how the offset is rounded and subtracted (the offset rules below).
// Host and device: the kernels derive their candidate scales with the same functions.
// Not installed.
#ifndef VEXO_SCALE_OFFSET_H
#define VEXO_SCALE_OFFSET_H

#include <cfloat>
#include <climits>
#include <cmath>

#include "quant_math.h"
#include "util.h"
#include "vexo_defs.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace util {

// ---- Level counts --------------------------------------------------------------------
// All exact doubles as pow(2.0, e) gives them for an integer e (infinite from 2^1024 on);
// a caller that needs an int or a float converts at its own call site, where the
// conversion decides the bits for widths past 24 bits.

// 2^e for an unsigned exponent: GridLevels, the exponent capped where the double is
// infinite already.
VEXO_HD_INLINE double Pow2(unsigned int e)
{
    return GridLevels(static_cast<int>(e > 2048u ? 2048u : e));
}

// 2^n - 1: the steps of a grid with offset, [qmin, qmax] spanning 2^n codes.
VEXO_HD_INLINE double LevelsWithOffset(unsigned int numBits)
{
    return Pow2(numBits) - 1.0;
}

// 2^(n-1) with n - 1 taken unsigned, so that 0 bits give an infinite half. (GridHalfRange of
// quant_math.h takes n - 1 signed and gives 0.5 there.)
VEXO_HD_INLINE double HalfPowerUnsigned(unsigned int numBits)
{
    return Pow2(numBits - 1u);
}

// trunc(2^(n-1)) and trunc(2^(n-1) - 1) as ints, n - 1 signed: 0 bits give 0 for both, a
// grid without a level.
VEXO_HD_INLINE int HalfLevels(unsigned int numBits)
{
    return SaturateToInt(GridHalfRange(numBits));
}
VEXO_HD_INLINE int HalfLevelsMinusOne(unsigned int numBits)
{
    return SaturateToInt(GridHalfRange(numBits) - 1.0);
}

// ---- Scale repair policies -----------------------------------------------------------
// Apply(scale) repairs the scale in place and returns 0, or refuses it with
// ILLEGAL_SCALE leaving the computed value in place.

// util::ProcessScale: below FLT_EPSILON (DBL_EPSILON for a double) becomes 1; +inf, NaN or
// above 1 / FLT_EPSILON is refused with a report. Host only.
struct RejectIllegalScale {
    static int Apply(float& scale) { return ProcessScale(scale); }
    static int Apply(double& scale) { return ProcessScale(scale); }
};

// A scale below DBL_EPSILON, compared as floats, becomes 1; never refuses. Zero and
// negative scales become 1, NaN and +inf pass.
struct OneBelowDblEpsilon {
    VEXO_HD_INLINE static int Apply(float& scale)
    {
        if (scale < static_cast<float>(DBL_EPSILON)) {
            scale = 1.0f;
        }
        return SUCCESS;
    }
};

// A scale whose magnitude is below DBL_EPSILON (in the scale's own type) becomes 1; never
// refuses. Negative scales of larger magnitude pass, as do NaN and infinities.
struct OneForTinyMagnitude {
    VEXO_HD_INLINE static int Apply(float& scale)
    {
        if (::fabsf(scale) < static_cast<float>(DBL_EPSILON)) {
            scale = 1.0f;
        }
        return SUCCESS;
    }
    VEXO_HD_INLINE static int Apply(double& scale)
    {
        if (::fabs(scale) < DBL_EPSILON) {
            scale = 1.0;
        }
        return SUCCESS;
    }
};

// A least-squares fit of 0 / 0 (NaN) or of zero becomes 1: either would divide the next
// step by zero. Never refuses.
struct OneForNanOrZero {
    VEXO_HD_INLINE static int Apply(float& scale)
    {
        if (scale != scale || scale == 0.0f) {
            scale = 1.0f;
        }
        return SUCCESS;
    }
};

// ---- Offset rules --------------------------------------------------------------------
// offset = -half - round(q), q = min / scale, halves away from zero; the rules differ in
// where the value is narrowed to int.

// The rounded quotient saturated to an int first, then -half - code in 64 bits, clamped.
struct SaturateCodeThenSubtract {
    template <typename Q>
    VEXO_HD_INLINE static int Of(Q quotient, double half)
    {
        const long long code = SaturateToInt(RoundHalfAway(static_cast<double>(quotient)));
        const long long o = -static_cast<long long>(half) - code;
        return static_cast<int>(o < INT_MIN ? INT_MIN : (o > INT_MAX ? INT_MAX : o));
    }
};

// round(q) in q's own type, -half - round(q) in W (float or double), saturated last.
template <typename W>
struct SubtractIn {
    // The offset before it is narrowed (a kernel that keeps it as a float uses this).
    template <typename Q>
    VEXO_HD_INLINE static W Value(Q quotient, double half)
    {
        return -static_cast<W>(half) - static_cast<W>(RoundHalfAwayInT(quotient));
    }
    template <typename Q>
    VEXO_HD_INLINE static int Of(Q quotient, double half)
    {
        return SaturateToInt(Value(quotient, half));
    }
};
using SubtractInFloat = SubtractIn<float>;
using SubtractInDouble = SubtractIn<double>;

// ---- Scales ----------------------------------------------------------------------------

// (max - min) / levels: the difference in T, the division in W.
template <typename W, typename T>
VEXO_HD_INLINE W RangeOverLevels(T max, T min, W levels)
{
    return static_cast<W>(max - min) / levels;
}

// The same stored as a float, as every returned scale is.
template <typename W, typename T>
VEXO_HD_INLINE float ScaleOfRange(T max, T min, W levels)
{
    return static_cast<float>(RangeOverLevels<W>(max, min, levels));
}

// magnitude / levels + pad in double, stored as a float: the pad gives a range of zero a
// step all the same (NUQ's initial grid).
VEXO_HD_INLINE float PaddedScale(double magnitude, double levels, double pad)
{
    return static_cast<float>(magnitude / levels + pad);
}

// The symmetric grid has 2^(n-1) - 1 levels above zero and 2^(n-1) below; a clip on the
// positive side divides by the first. Padded: both divisors carry + DBL_EPSILON, and the
// division is in double.
VEXO_HD_INLINE float PaddedSymmetricScale(double magnitude, int half, bool positiveSide)
{
    const double divisor = positiveSide ? static_cast<double>(half) - 1.0 + DBL_EPSILON
                                        : static_cast<double>(half) + DBL_EPSILON;
    return static_cast<float>(magnitude / divisor);
}

// clip / levels on the symmetric grid without padding: halfMinusOne levels on the positive
// side, half on the negative; the division in W.
template <typename W>
VEXO_HD_INLINE W PlainSymmetricScale(W clip, bool positiveSide, W half, W halfMinusOne)
{
    return positiveSide ? clip / halfMinusOne : clip / half;
}

// ---- Whole derivations -----------------------------------------------------------------
// Host only: they may repair with util::ProcessScale. Kernels assemble the pieces above.

// Scale and offset of [min, max] on a grid with offset: scale = (max - min) / levels (see
// ScaleOfRange), repaired by Repair; offset from min / scale, the quotient in T, by
// OffsetRule. On a refused scale, scale holds the computed value and offset is untouched.
template <typename Repair, typename OffsetRule, typename W, typename T>
inline int ScaleOffsetWithOffset(T max, T min, W levels, double half, float& scale, int& offset)
{
    scale = ScaleOfRange<W>(max, min, levels);
    const int ret = Repair::Apply(scale);
    if (ret != SUCCESS) {
        return ret;
    }
    offset = OffsetRule::Of(min / static_cast<T>(scale), half);
    return SUCCESS;
}

// The activation calibrations' factors of a clip range (HFMG and both IFMR functor layers):
// with offset, (max - min) / (2^n - 1) in double; without, the padded symmetric scale of
// max, whose sign picks the side. half is the site's trunc(2^(n-1)) (the sites differ for 0
// bits). Offset 0 without offset.
template <typename Repair, typename OffsetRule, typename T>
inline int ActivationScaleOffset(T max, T min, bool withOffset, unsigned int numBits, int half,
    float& scale, int& offset)
{
    if (withOffset) {
        return ScaleOffsetWithOffset<Repair, OffsetRule>(max, min, LevelsWithOffset(numBits),
            static_cast<double>(half), scale, offset);
    }
    scale = max > 0 ? PaddedSymmetricScale(static_cast<double>(max), half, true)
                    : PaddedSymmetricScale(-static_cast<double>(max), half, false);
    const int ret = Repair::Apply(scale);
    if (ret != SUCCESS) {
        return ret;
    }
    offset = 0;
    return SUCCESS;
}

// ---- Factors handed back ---------------------------------------------------------------
// The repairs above that never refuse leave +inf and NaN alone, and widening a range to hold
// 0 turns a NaN bound into 0, hiding it behind scale 1. A call that returns a status checks
// the range it derived its factors from and the scale with this before either reaches its
// caller: a range that overflows float (finite data 6e38 wide) or has an infinite or NaN
// bound gives no usable factor, and status 0 over one would be a failure reported as
// success. Host only: 0, or ILLEGAL_SCALE after a report.
template <typename T>
inline int RefuseNonFiniteFactors(T max, T min, float scale)
{
    if (!std::isfinite(max) || !std::isfinite(min)) {
        VEXO_ERROR("Not support clip range [%g, %g].", static_cast<double>(min), static_cast<double>(max));
        return ILLEGAL_SCALE;
    }
    if (!std::isfinite(scale)) {
        VEXO_ERROR("Not support scale is %s.", std::isnan(scale) ? "NaN" : (scale > 0 ? "+inf" : "-inf"));
        return ILLEGAL_SCALE;
    }
    return SUCCESS;
}

}  // namespace util

#endif  // VEXO_SCALE_OFFSET_H
