// The float16 array conversions of each instruction set (vexo_isa.h); single-threaded, all
// with the bits of FloatBitsToHalfBits and HalfBitsToFloatBits.
#ifndef VEXO_CAST_KERNELS_H
#define VEXO_CAST_KERNELS_H

#include "cast.h"

namespace util {
namespace cast_detail {

// AVX2 and F16C (cast_avx2.cpp).
void NarrowF16c(const float* in, unsigned short* out, int n);
void WidenF16c(const unsigned short* in, float* out, int n);

// AVX-512 F, BW and VL (cast_avx512.cpp).
void NarrowAvx512(const float* in, unsigned short* out, int n);
void WidenAvx512(const unsigned short* in, float* out, int n);

}  // namespace cast_detail
}  // namespace util

#endif  // VEXO_CAST_KERNELS_H
