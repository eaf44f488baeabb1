// Half-precision casts. Half tensors are arrays of unsigned 16-bit integers holding IEEE 754
// binary16 bit patterns.
#ifndef VEXO_CAST_H
#define VEXO_CAST_H

#include "vexo_defs.h"
#include "vexo_types.h"

namespace util {

// Float bits of a half pattern; exact for every half. Shared by the host and the device so
// that both widen to the same bits.
VEXO_HD_INLINE unsigned int HalfBitsToFloatBits(unsigned short h)
{
    const unsigned int sign = (static_cast<unsigned int>(h) & 0x8000u) << 16;
    const unsigned int exponent = (static_cast<unsigned int>(h) >> 10) & 0x1fu;
    unsigned int fraction = static_cast<unsigned int>(h) & 0x3ffu;
    if (exponent == 0) {
        if (fraction == 0) {
            return sign;
        }
        // Subnormal half: normalise, moving the leading one up to bit 10.
        unsigned int e = 113;
        while ((fraction & 0x400u) == 0) {
            fraction <<= 1;
            --e;
        }
        return sign | (e << 23) | ((fraction & 0x3ffu) << 13);
    }
    if (exponent == 31) {
        // Infinity, or NaN with its payload at the top of the float fraction.
        return sign | 0x7f800000u | (fraction << 13);
    }
    return sign | ((exponent + 112) << 23) | (fraction << 13);
}

// Half bits of a float's bits, truncating: the 13 low fraction bits are dropped. |x| below
// 2^-14 gives a signed zero (no half subnormals); |x| from 65504 up, infinities and NaN give
// 65504 with the sign. Shared by the host and the device so that both narrow to the same bits.
VEXO_HD_INLINE unsigned short FloatBitsToHalfBits(unsigned int bits)
{
    const unsigned int sign = (bits & 0x80000000u) >> 16;
    const unsigned int exponent = bits & 0x7f800000u;
    unsigned int magnitude;
    if (exponent <= 0x387fffffu) {
        magnitude = 0;  // below 2^-14, float subnormals and zeros included
    } else if (exponent > 0x47000000u) {
        magnitude = 0x7bffu;  // |x| >= 65536, infinities and NaN saturate
    } else {
        // Rebias the exponent (E - 112) and keep the top 10 fraction bits.
        magnitude = ((bits & 0x7fffffffu) >> 13) - 0x1c000u;
    }
    return static_cast<unsigned short>(sign | magnitude);
}

VEXO_EXPORT float Fp16ToFp32(unsigned short h);

// FloatBitsToHalfBits of x's bits.
VEXO_EXPORT unsigned short Fp32ToFp16(float x);

// One way of converting contiguous arrays on this processor, single-threaded.
struct CpuCastPath {
    using Narrow = void (*)(const float* input, unsigned short* output, int n);
    using Widen = void (*)(const unsigned short* input, float* output, int n);
    const char* name;
    Narrow narrow;
    Widen widen;
};

// The conversions this processor can run, best first, from the one the functors use now
// (the best instruction set it has, which the VEXO_ISA environment variable can lower)
// down to "portable"; all give the same bits. Lets tests and benches reach the ones not chosen.
VEXO_EXPORT int CpuCastPaths(const CpuCastPath** paths);

template <typename Device, typename T>
struct DataCastToFloat32Functor;

template <typename Device, typename T>
struct DataCastToFloat16Functor;

// output[i] = Fp16ToFp32(input[i]) for i < n; n <= 0 writes nothing.
template <>
struct VEXO_EXPORT DataCastToFloat32Functor<ThreadPoolDevice, unsigned short> {
    void operator()(const unsigned short* input, float* output, int n) const;
};

// output[i] = Fp32ToFp16(input[i]) for i < n; n <= 0 writes nothing.
template <>
struct VEXO_EXPORT DataCastToFloat16Functor<ThreadPoolDevice, float> {
    void operator()(const float* input, unsigned short* output, int n) const;
};

// Device pointers; one launch on the default stream, unchecked, the caller synchronises;
// n <= 0 launches nothing. Both give the CPU's bits for every input: narrowing saturates
// as Fp32ToFp16 does.
template <>
struct VEXO_EXPORT DataCastToFloat32Functor<GpuDevice, unsigned short> {
    void operator()(const unsigned short* input, float* output, int n) const;
};

template <>
struct VEXO_EXPORT DataCastToFloat16Functor<GpuDevice, float> {
    void operator()(const float* input, unsigned short* output, int n) const;
};

}  // namespace util

#endif  // VEXO_CAST_H
