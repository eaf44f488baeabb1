// Accelerator weight-quantize simulation: int8 weights minus their int8 offset, per tensor
// or per channel, as floats.
#ifndef VEXO_TF_LUMERA_WEIGHT_QUANT_KERNEL_H
#define VEXO_TF_LUMERA_WEIGHT_QUANT_KERNEL_H

#include <cstddef>
#include <cstdint>

#include "functor_common.h"
#include "vexo_defs.h"
#include "vexo_status.h"
#include "vexo_types.h"

namespace VexoTfOp {

template <typename T>
struct WeightQuantInputParam {
    int count;
    const int8_t* weights;  // memory of the functor's device
    const int8_t* offsets;  // one per channel, or one
    int innerSize;          // consecutive weights of one channel in the channel-major layout
    int channels;
    bool channelWise;
    bool channelMajor;
    bool carriedFlag0;  // carried for the caller, not read
    bool carriedFlag1;  // carried for the caller, not read
};
static_assert(sizeof(WeightQuantInputParam<float>) == 40 && offsetof(WeightQuantInputParam<float>, weights) == 8 &&
        offsetof(WeightQuantInputParam<float>, offsets) == 16 &&
        offsetof(WeightQuantInputParam<float>, innerSize) == 24 &&
        offsetof(WeightQuantInputParam<float>, channels) == 28 &&
        offsetof(WeightQuantInputParam<float>, channelWise) == 32 &&
        offsetof(WeightQuantInputParam<float>, channelMajor) == 33 &&
        offsetof(WeightQuantInputParam<float>, carriedFlag0) == 34 &&
        offsetof(WeightQuantInputParam<float>, carriedFlag1) == 35,
    "WeightQuantInputParam layout");

// The channel rule divides by the fields it uses: each must be at least 1.
template <typename T>
inline int CheckWeightQuantParam(const WeightQuantInputParam<T>& p)
{
    if (p.channelWise && (p.channels < 1 || (p.channelMajor && p.innerSize < 1))) {
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Offset index of weight i: (i mod (innerSize * channels)) / innerSize channel-major,
// i mod channels channel-innermost, 0 per tensor. The product is taken in 64 bits.
template <typename T>
VEXO_HD_INLINE long long WeightQuantChannel(long long i, const WeightQuantInputParam<T>& p)
{
    if (!p.channelWise) {
        return 0;
    }
    if (p.channelMajor) {
        return (i % (static_cast<long long>(p.innerSize) * p.channels)) / p.innerSize;
    }
    return i % p.channels;
}

// 0, or 0xFFFF0006 with nothing written when the channel rule in use has a field below 1.
template <typename Device, typename T>
struct LumeraWeightQuantFunctor;

template <typename T>
struct VEXO_EXPORT LumeraWeightQuantFunctor<util::GpuDevice, T> {
    int operator()(WeightQuantInputParam<T> param, float* out) const;
};

template <typename T>
struct VEXO_EXPORT LumeraWeightQuantFunctor<util::ThreadPoolDevice, T> {
    int operator()(WeightQuantInputParam<T> param, float* out) const;
};

template <typename T>
VEXO_EXPORT int LumeraWeightQuantInternelGpu(WeightQuantInputParam<T> param, float* out);

template <typename T>
VEXO_EXPORT int LumeraWeightQuantInternelCpu(WeightQuantInputParam<T> param, float* out);

}  // namespace VexoTfOp

#endif  // VEXO_TF_LUMERA_WEIGHT_QUANT_KERNEL_H
