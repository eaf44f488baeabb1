// The clip-error sums of the IFMR search, shared by ifmr.cpp and its tests (which hold the
// literal per-element vector as the oracle).
#ifndef VEXO_IFMR_ERROR_H
#define VEXO_IFMR_ERROR_H

#include <cstddef>

#include "quant_math.h"

namespace VexoCommon {
namespace ifmr_detail {

// Candidates evaluated together in one sweep over the data.
constexpr unsigned int kLanes = 8;

// One candidate: clip range [lo, hi] and scale, in the precision its instance works in
// (float for float data, double for double data).
template <typename T>
struct ClipLanes {
    T lo[kLanes];
    T hi[kLanes];
    T scale[kLanes];
};

// Squared error of one element divided by the element count. Float data: c / s in float,
// round and s * round in double, q rounded to float, the rest in float. Done in float with
// the same bits: round of a float is a float, and s * round(t) is exact in double (two
// 24-bit significands), so rounding it to float is the float product.
VEXO_INLINE float ErrorEntry(float x, float lo, float hi, float s, float count)
{
    const float upper = x > hi ? hi : x;  // both tests unconditional, so the clamp vectorizes
    const float c = x < lo ? lo : upper;
    const float q = s * util::RoundHalfAwayF(c / s);
    const float d = q - x;
    return (d * d) / count;
}

// Double data: everything in double, the entry stored as float.
VEXO_INLINE float ErrorEntry(double x, double lo, double hi, double s, double count)
{
    const double upper = x > hi ? hi : x;
    const double c = x < lo ? lo : upper;
    const double q = s * util::RoundHalfAway(c / s);
    const double d = q - x;
    return static_cast<float>((d * d) / count);
}

// sums[k] = the float sum, in index order from 0, of the entries of lane k. Each lane is
// its own running sum, so the bits equal a sequential accumulate over a materialized
// vector of entries; the lanes only share the sweep over the data.
// Always inlined, so that a caller compiled for a wider instruction set sweeps with it.
template <typename T>
VEXO_INLINE __attribute__((always_inline)) void SumClipErrors(const T* data, unsigned int length, const ClipLanes<T>& lanes, float* sums)
{
    float acc[kLanes] = {};
    const T count = static_cast<T>(length);
    for (size_t i = 0; i < length; ++i) {
        const T x = data[i];
#pragma omp simd
        for (unsigned int k = 0; k < kLanes; ++k) {
            acc[k] += ErrorEntry(x, lanes.lo[k], lanes.hi[k], lanes.scale[k], count);
        }
    }
    for (unsigned int k = 0; k < kLanes; ++k) {
        sums[k] = acc[k];
    }
}

}  // namespace ifmr_detail
}  // namespace VexoCommon

#endif  // VEXO_IFMR_ERROR_H
