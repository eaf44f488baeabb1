// Accelerator dequantize simulation: 32-bit accumulator values (as floats) back to floats
// through a packed per-channel word holding a float scale d and a right shift N:
// out = d * 2^N * sat16(floor(K * x / 2^N)) / K, without floor or saturation when N = 0.
#ifndef VEXO_TF_LUMERA_DEQUANT_KERNEL_H
#define VEXO_TF_LUMERA_DEQUANT_KERNEL_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "functor_common.h"
#include "quant_math.h"
#include "vexo_defs.h"
#include "vexo_status.h"
#include "vexo_types.h"

namespace VexoTfOp {

template <typename T>
struct DequantInputParam {
    int scaleFactor;          // K: the input is multiplied by K first and the result divided by K
    int count;
    const float* input;       // memory of the functor's device
    const uint64_t* deqScale;  // one packed word per channel (one without channelWise), same device
    int channels;
    int hwSize;               // elements of one channel plane in the channel-major layout
    bool channelWise;
    bool channelMajor;        // channel of i: (i mod (channels * hwSize)) / hwSize, else i mod channels
    std::string layerName;    // carried for the caller, not read
};
static_assert(sizeof(DequantInputParam<float>) == 40 + sizeof(std::string), "DequantInputParam layout");

// Packed word: bits 0-31 the float d, bits 32-39 the shift N, the rest ignored.
struct DeqWord {
    float d;
    unsigned int shift;
};

VEXO_HD_INLINE DeqWord DecodeDeqWord(uint64_t word)
{
    const uint32_t bits = static_cast<uint32_t>(word & 0xFFFFFFFFu);
    DeqWord w;
    memcpy(&w.d, &bits, sizeof(float));
    w.shift = static_cast<unsigned int>((word >> 32) & 0xFFu);
    return w;
}

// K of 0 divides by zero at the end; the channel rule in use divides by its fields, so each
// must be at least 1.
template <typename T>
inline int CheckDequantParam(const DequantInputParam<T>& p)
{
    if (p.scaleFactor == 0 || (p.channelWise && (p.channels < 1 || (p.channelMajor && p.hwSize < 1)))) {
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

template <typename T>
VEXO_HD_INLINE long long DequantChannel(long long i, const DequantInputParam<T>& p)
{
    if (!p.channelWise) {
        return 0;
    }
    if (p.channelMajor) {
        return (i % (static_cast<long long>(p.channels) * p.hwSize)) / p.hwSize;
    }
    return i % p.channels;
}

VEXO_HD_INLINE float SaturateInt16(float code)
{
    return util::SaturateInt16Code(code);
}

// The device divides by 2^N in double and scales back through double; the CPU divides in
// float and multiplies (2^N * d) * code in float. The results agree except where a float
// intermediate of the CPU overflows or becomes subnormal (d = 2e38, N = 1 gives inf there).
VEXO_HD_INLINE float DequantElementGpu(float x, DeqWord w, int scaleFactor)
{
    const float v = static_cast<float>(scaleFactor) * x;
    const double pow2 = ::ldexp(1.0, static_cast<int>(w.shift));
    float code = v;
    if (w.shift != 0) {
        code = SaturateInt16(static_cast<float>(util::FloorInT(static_cast<double>(v) / pow2)));
    }
    return static_cast<float>(pow2 * static_cast<double>(w.d * code) / static_cast<double>(scaleFactor));
}

VEXO_HD_INLINE float DequantElementCpu(float x, DeqWord w, int scaleFactor)
{
    const float v = static_cast<float>(scaleFactor) * x;
    const float pow2 = static_cast<float>(::ldexp(1.0, static_cast<int>(w.shift)));
    float code = v;
    if (w.shift != 0) {
        code = SaturateInt16(util::FloorInT(v / pow2));
    }
    return ((pow2 * w.d) * code) / static_cast<float>(scaleFactor);
}

// 0, or 0xFFFF0006 with nothing written for a scaleFactor of 0 or a channel field below 1
// that the channel rule in use needs.
template <typename Device, typename T>
struct LumeraDequantFunctor;

template <typename T>
struct VEXO_EXPORT LumeraDequantFunctor<util::GpuDevice, T> {
    int operator()(DequantInputParam<T> param, float* out) const;
};

template <typename T>
struct VEXO_EXPORT LumeraDequantFunctor<util::ThreadPoolDevice, T> {
    int operator()(DequantInputParam<T> param, float* out) const;
};

template <typename T>
VEXO_EXPORT int LumeraDequantInternelGpu(DequantInputParam<T> param, float* out);

template <typename T>
VEXO_EXPORT int LumeraDequantInternelCpu(DequantInputParam<T> param, float* out);

}  // namespace VexoTfOp

#endif  // VEXO_TF_LUMERA_DEQUANT_KERNEL_H
