#include "vexo_cuda.h"

#include <cstring>

#include "cast.h"

namespace util {

namespace {

constexpr int kThreads = VEXO_CUDA_NUM_THREADS;

// First index and stride of a grid-stride loop, in 64 bits: i + stride passes INT_MAX
// for counts above 2^30.
VEXO_DEVICE_INLINE long long FirstIndex()
{
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

VEXO_DEVICE_INLINE long long GridStride()
{
    return static_cast<long long>(gridDim.x) * blockDim.x;
}

// Reinterpreting through memcpy is defined in both builds; the copy compiles to a move.
VEXO_DEVICE_INLINE float AsFloat(unsigned int bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

VEXO_DEVICE_INLINE unsigned int AsBits(float f)
{
    unsigned int bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace

__global__ void CastToFloat32(const unsigned short* in, float* out, int n)
{
    for (long long i = FirstIndex(); i < n; i += GridStride()) {
        out[i] = AsFloat(HalfBitsToFloatBits(in[i]));
    }
}

// Saturates as the CPU does: a plain rebias of the exponent would wrap for |x| >= 65536,
// turning 131072 into -0, 100000 into a NaN and infinity into 1.
__global__ void CastToFloat16(const float* in, unsigned short* out, int n)
{
    for (long long i = FirstIndex(); i < n; i += GridStride()) {
        out[i] = FloatBitsToHalfBits(AsBits(in[i]));
    }
}

void DataCastToFloat32Functor<GpuDevice, unsigned short>::operator()(const unsigned short* input, float* output,
    int n) const
{
    // An empty grid would be refused and leave an error for some later, unrelated check.
    if (n <= 0) {
        return;
    }
    VEXO_LAUNCH(CastToFloat32, VEXO_GET_BLOCKS(n), kThreads, 0, input, output, n);
}

void DataCastToFloat16Functor<GpuDevice, float>::operator()(const float* input, unsigned short* output, int n) const
{
    if (n <= 0) {
        return;
    }
    VEXO_LAUNCH(CastToFloat16, VEXO_GET_BLOCKS(n), kThreads, 0, input, output, n);
}

}  // namespace util
