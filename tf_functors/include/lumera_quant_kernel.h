// Accelerator quantize simulation: float activations become offset-free integer codes with
// the accelerator's rounding and saturation, still held as floats.
//
//   VexoTfOp::QuantInputParam<float> p{count, input, 1.0f / step, offset, 8};
//   VexoTfOp::LumeraQuantFunctor<util::ThreadPoolDevice, float>()(p, out);
#ifndef VEXO_TF_LUMERA_QUANT_KERNEL_H
#define VEXO_TF_LUMERA_QUANT_KERNEL_H

#include <cstddef>

#include "functor_common.h"
#include "quant_math.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoTfOp {

template <typename T>
struct QuantInputParam {
    int count;
    const float* input;  // memory of the functor's device
    float scale;         // multiplier: the reciprocal of the quantization step
    float offset;
    int numBits;
};
static_assert(sizeof(QuantInputParam<float>) == 32 && offsetof(QuantInputParam<float>, input) == 8 &&
        offsetof(QuantInputParam<float>, scale) == 16 && offsetof(QuantInputParam<float>, offset) == 20 &&
        offsetof(QuantInputParam<float>, numBits) == 24,
    "QuantInputParam layout");

// int(2^(numBits - 1)), saturated; the codes lie in [-half, half - 1].
VEXO_HD_INLINE int LumeraQuantHalf(int numBits)
{
    return util::GridHalfInt(numBits);
}

// clamp(r + offset, -half, half - 1) - offset, the clamp in float. NaN passes through.
VEXO_HD_INLINE float LumeraQuantClampShift(float q, float offset, int half)
{
    const float lo = static_cast<float>(-static_cast<long long>(half));
    const float hi = static_cast<float>(static_cast<long long>(half) - 1);
    return util::ClampKeepNanLowWins(q, lo, hi) - offset;
}

// The device rounds and adds the offset in float, the CPU in double from the float
// product. The rounded product is an integer held exactly in a float and the double sum of
// two floats rounds to the float sum, so both give the same bits.
VEXO_HD_INLINE float LumeraQuantElementGpu(float x, float scale, float offset, int half)
{
    const float r = util::RoundHalfAwayF(x * scale);
    return LumeraQuantClampShift(r + offset, offset, half);
}

VEXO_HD_INLINE float LumeraQuantElementCpu(float x, float scale, float offset, int half)
{
    const double r = util::RoundHalfAway(static_cast<double>(x * scale));
    return LumeraQuantClampShift(static_cast<float>(r + static_cast<double>(offset)), offset, half);
}

// Always 0: the record is not checked and a refused launch is not reported.
template <typename Device, typename T>
struct LumeraQuantFunctor;

template <typename T>
struct VEXO_EXPORT LumeraQuantFunctor<util::GpuDevice, T> {
    int operator()(QuantInputParam<T> param, float* out) const;
};

template <typename T>
struct VEXO_EXPORT LumeraQuantFunctor<util::ThreadPoolDevice, T> {
    int operator()(QuantInputParam<T> param, float* out) const;
};

template <typename T>
VEXO_EXPORT int LumeraQuantInternelGpu(QuantInputParam<T> param, float* out);

template <typename T>
VEXO_EXPORT int LumeraQuantInternelCpu(QuantInputParam<T> param, float* out);

}  // namespace VexoTfOp

#endif  // VEXO_TF_LUMERA_QUANT_KERNEL_H
