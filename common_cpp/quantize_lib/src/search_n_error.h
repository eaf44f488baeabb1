// The squared error of one shift-search element, shared by the CPU and the GPU SearchN.
#ifndef VEXO_SEARCH_N_ERROR_H
#define VEXO_SEARCH_N_ERROR_H

#include "quant_math.h"
#include "vexo_defs.h"

namespace VexoCommon {
namespace search_n_detail {

// (q f - x)^2 with q = x / f truncated toward zero (-3 / 4 keeps 0, not -1) and saturated to
// 16 bits. Worked in 64 bits: for the factors 2^1..2^16 every value equals the 32-bit one,
// and other factors an outside caller may pass (INT_MIN / -1, products beyond 2^31) cannot
// overflow.
VEXO_HD_INLINE double IntShiftError(int x, int factor)
{
    const long long q = util::SaturateInt16Code(static_cast<long long>(x) / factor);
    const double d = static_cast<double>(q * factor - x);
    // d * d is what pow(d, 2.0) means; the product is correctly rounded.
    return d * d;
}

// The same with q floored: the division in float, its floor back to float (-3 / 4 keeps -1).
// The error is formed in float and squared in double; a NaN passes.
VEXO_HD_INLINE double FloatShiftError(float x, float f)
{
    const float q = util::SaturateInt16Code(util::FloorInT(x / f));
    const double d = static_cast<double>(f * q - x);
    return d * d;
}

}  // namespace search_n_detail
}  // namespace VexoCommon

#endif  // VEXO_SEARCH_N_ERROR_H
