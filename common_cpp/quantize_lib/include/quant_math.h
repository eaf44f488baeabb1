// The quantization arithmetic, one copy for CPU code, kernels and functors.
// Grid: qmin = -2^(n-1), qmax = 2^(n-1) - 1; code = clamp(offset + round(x / scale));
// fake quantization stores (code - offset) * scale.
//
// Every rounding, clamp and saturation goes through a rule named here, so that a site says
// which one it uses; where two sites' arithmetic really differs, each rule's name says how.
//   to int:    SaturateToInt (truncating, saturating, NaN to 0), ClampToGrid (clamp first)
//   rounding:  RoundHalfAway (double), RoundHalfAwayF (float), RoundHalfAwayInT, FloorInT,
//              CeilInT
//   clamping:  ClampSelect (NaN to a value), ClampKeepNan, ClampKeepNanLowWins,
//              SaturateInt16Code
//   widths:    GridHalfRange and the Grid* bounds, MakeQuantGrid (unsigned width),
//              GridLevels, GridSteps, GridHalfInt (signed width), PowerOfTwoInt
//   codes:     QuantizeCode (rounds in double), QuantizeCodeInT, DequantizeCode, FakeQuantize
#ifndef VEXO_QUANT_MATH_H
#define VEXO_QUANT_MATH_H

#include <climits>
#include <cmath>

#include "vexo_defs.h"

namespace util {

// Float-to-int conversion as the device does it: truncation toward zero, saturating
// at the int range, NaN giving 0. A plain cast is undefined for those inputs on the host.
template <typename F>
VEXO_HD_INLINE int SaturateToInt(F v)
{
    if (!(v == v)) {
        return 0;
    }
    if (v >= static_cast<F>(2147483648.0)) {
        return INT_MAX;
    }
    if (v <= static_cast<F>(-2147483648.0)) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

// The same saturation for a 64-bit integer.
VEXO_HD_INLINE int SaturateToInt(long long v)
{
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// 2^(n-1) in double, the base of both grid bounds.
VEXO_HD_INLINE double GridHalfRange(unsigned numBits)
{
    return ::pow(2.0, static_cast<double>(numBits) - 1.0);
}

VEXO_HD_INLINE int GridMinInt(unsigned numBits) { return SaturateToInt(-GridHalfRange(numBits)); }
VEXO_HD_INLINE int GridMaxInt(unsigned numBits) { return SaturateToInt(GridHalfRange(numBits) - 1.0); }
VEXO_HD_INLINE float GridMinFloat(unsigned numBits) { return -static_cast<float>(GridHalfRange(numBits)); }
VEXO_HD_INLINE float GridMaxFloat(unsigned numBits) { return static_cast<float>(GridHalfRange(numBits) - 1.0); }

// 2^n and 2^n - 1 in double for a width taken as signed: a negative width gives a fraction
// here, where its unsigned value would give an infinite grid. ldexp is exact for every n
// (0 below the denormals, infinite past the doubles), which a device's pow need not be.
VEXO_HD_INLINE double GridLevels(int numBits) { return ::ldexp(1.0, numBits); }
VEXO_HD_INLINE double GridSteps(int numBits) { return GridLevels(numBits) - 1.0; }

// int(2^(n-1)) for a width taken as signed, saturated: widths below 1 give 0 (the half is
// truncated), so the grid [-half, half - 1] is empty rather than huge.
VEXO_HD_INLINE int GridHalfInt(int numBits)
{
    return SaturateToInt(::ldexp(0.5, numBits));
}

// 2^n as an int, for the shift factors 2^0 .. 2^30 of the shift searches.
VEXO_HD_INLINE int PowerOfTwoInt(int n) { return SaturateToInt(GridLevels(n)); }

// Every bound of one bit width's grid, worked out once on the host and handed to loops and
// kernels by value, so that no thread recomputes a power of two.
struct QuantGrid {
    int qmin;        // -2^(n-1), saturated to int
    int qmax;        // 2^(n-1) - 1, saturated to int
    float qminF;     // the same bounds as floats
    float qmaxF;
    double half;     // 2^(n-1)
    double levels;   // 2^n
};

VEXO_HD_INLINE QuantGrid MakeQuantGrid(unsigned numBits)
{
    // 2^n from the unsigned width, as the half range: a width past INT_MAX must not turn
    // into a negative exponent here and an infinite grid there.
    return {GridMinInt(numBits), GridMaxInt(numBits), GridMinFloat(numBits), GridMaxFloat(numBits),
        GridHalfRange(numBits), ::pow(2.0, static_cast<double>(numBits))};
}

// round() with halves away from zero, bit for bit (signed zeros, NaN and infinities
// included), written without a library call so that host loops over it vectorize.
VEXO_HD_INLINE double RoundHalfAway(double v)
{
#if defined(__CUDA_ARCH__)
    return ::round(v);
#else
    // Every double of magnitude 2^52 or more is an integer already.
    const double two52 = 4503599627370496.0;
    const double a = ::fabs(v);
    // Only constants are selected, so the compiler may evaluate both sides branch-free;
    // one select on the data, so that a scalar loop has no branch to mispredict either.
    double r = (a + two52) - two52;     // nearest integer, ties to even
    r += (a - r == 0.5) ? 1.0 : 0.0;    // a - r is exact: a tie rounded down goes up
    r = a < two52 ? r : a;              // also passes NaN and infinity through
    return ::copysign(r, v);
#endif
}

// The same for a float, in float: round((double)v) is an integer of at most 24
// significant bits, so it is exactly this float.
VEXO_HD_INLINE float RoundHalfAwayF(float v)
{
#if defined(__CUDA_ARCH__)
    return ::roundf(v);
#else
    const float two23 = 8388608.0f;
    const float a = ::fabsf(v);
    float r = (a + two23) - two23;
    r += (a - r == 0.5f) ? 1.0f : 0.0f;
    r = a < two23 ? r : a;
    return ::copysignf(r, v);
#endif
}

// round() in T: float values round in float, double values in double; halves away from
// zero either way, the bits of roundf and round.
VEXO_HD_INLINE float RoundHalfAwayInT(float v) { return RoundHalfAwayF(v); }
VEXO_HD_INLINE double RoundHalfAwayInT(double v) { return RoundHalfAway(v); }

// floor() and ceil() in T. A float floored in double and narrowed back is the same float
// (the floor of a float is a float), so sites that floor a float quotient in double use
// the float rule.
VEXO_HD_INLINE float FloorInT(float v) { return ::floorf(v); }
VEXO_HD_INLINE double FloorInT(double v) { return ::floor(v); }
VEXO_HD_INLINE float CeilInT(float v) { return ::ceilf(v); }
VEXO_HD_INLINE double CeilInT(double v) { return ::ceil(v); }

// clamp(v, lo, hi) in floating point, NaN giving ifNan. Written as selects of values that
// are all at hand, so that loops over it vectorize; ClampToGrid without the conversion.
template <typename F>
VEXO_HD_INLINE F ClampSelect(F v, F lo, F hi, F ifNan)
{
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    return v != v ? ifNan : v;
}

// clamp(v, lo, hi) with NaN passing through: lo applied first, then hi, so hi wins should
// the bounds cross (as std::min(std::max(v, lo), hi) does).
template <typename V>
VEXO_HD_INLINE V ClampKeepNan(V v, V lo, V hi)
{
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

// The same with the bounds tested as one choice: below lo gives lo, else above hi gives hi.
// Should the bounds cross, a value below lo keeps lo rather than hi. NaN passes through.
template <typename V>
VEXO_HD_INLINE V ClampKeepNanLowWins(V v, V lo, V hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The accelerator's 16-bit saturation of a code held in V (an integer or a float):
// [-32768, 32767], a NaN passing through.
template <typename V>
VEXO_HD_INLINE V SaturateInt16Code(V v)
{
    return ClampKeepNanLowWins(v, static_cast<V>(-32768), static_cast<V>(32767));
}

// Clamps in floating point before converting: converting an out-of-range value first
// is undefined and lands on qmin on x86 (1e10 would become -128 at 8 bits).
VEXO_HD_INLINE int ClampToGrid(double v, int qmin, int qmax)
{
    if (v < static_cast<double>(qmin)) {
        return qmin;
    }
    if (v > static_cast<double>(qmax)) {
        return qmax;
    }
    return SaturateToInt(v);
}

// clamp(offset + round(x / scale), qmin, qmax). The division is done in T (a float scale
// widens for double data); round is half away from zero, in double.
template <typename T>
VEXO_HD_INLINE int QuantizeCode(T x, float scale, int offset, int qmin, int qmax)
{
    const double q = RoundHalfAway(static_cast<double>(x / static_cast<T>(scale)));
    return ClampToGrid(static_cast<double>(offset) + q, qmin, qmax);
}

// trunc(offset + round(x / scale)) with the division, rounding and addition in T (the
// device's rule; QuantizeCode rounds in double), clamped to the grid. Clamping before the
// conversion gives what a saturating conversion followed by the clamp gives, NaN included (0).
template <typename T>
VEXO_HD_INLINE int QuantizeCodeInT(T x, float scale, int offset, int qmin, int qmax)
{
    const T q = static_cast<T>(offset) + RoundHalfAwayInT(x / static_cast<T>(scale));
    return ClampToGrid(static_cast<double>(q), qmin, qmax);
}

// (code - offset) * scale as a float product, stored back as T: double weights come
// out at float precision.
template <typename T>
VEXO_HD_INLINE T DequantizeCode(int code, float scale, int offset)
{
    return static_cast<T>(static_cast<float>(static_cast<long long>(code) - offset) * scale);
}

template <typename T>
VEXO_HD_INLINE T FakeQuantize(T x, float scale, int offset, int qmin, int qmax)
{
    return DequantizeCode<T>(QuantizeCode(x, scale, offset, qmin, qmax), scale, offset);
}

}  // namespace util

#endif  // VEXO_QUANT_MATH_H
