#include "cast.h"

#include <cstring>

namespace {

// Below this many elements a parallel region costs more than the loop.
constexpr int kParallelCastMin = 1 << 16;

}  // namespace

namespace util {

float Fp16ToFp32(unsigned short h)
{
    const unsigned int bits = HalfBitsToFloatBits(h);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

unsigned short Fp32ToFp16(float x)
{
    unsigned int bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return FloatBitsToHalfBits(bits);
}

void DataCastToFloat32Functor<ThreadPoolDevice, unsigned short>::operator()(const unsigned short* input,
    float* output, int n) const
{
#pragma omp parallel for schedule(static) if (n >= kParallelCastMin)
    for (int i = 0; i < n; ++i) {
        output[i] = Fp16ToFp32(input[i]);
    }
}

void DataCastToFloat16Functor<ThreadPoolDevice, float>::operator()(const float* input, unsigned short* output,
    int n) const
{
#pragma omp parallel for schedule(static) if (n >= kParallelCastMin)
    for (int i = 0; i < n; ++i) {
        output[i] = Fp32ToFp16(input[i]);
    }
}

}  // namespace util
