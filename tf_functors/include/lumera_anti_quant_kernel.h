// Accelerator anti-quantize simulation: integer codes (held as floats) rescaled to floats.
#ifndef VEXO_TF_LUMERA_ANTI_QUANT_KERNEL_H
#define VEXO_TF_LUMERA_ANTI_QUANT_KERNEL_H

#include <cstddef>

#include "functor_common.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoTfOp {

// One anti-quantize call: count elements of input, each multiplied by scale. T appears in no
// field, so every instantiation has the same layout.
template <typename T>
struct AntiQuantInputParam {
    int count;
    const float* input;  // memory of the functor's device
    float scale;
};
// Pins the layout. The 8-byte pointer forces 4 bytes of padding after count, which puts input at 8
// and scale at 16. Tail padding then rounds the 20 bytes of fields up to 24.
static_assert(sizeof(AntiQuantInputParam<float>) == 24 && offsetof(AntiQuantInputParam<float>, input) == 8 &&
        offsetof(AntiQuantInputParam<float>, scale) == 16,
    "AntiQuantInputParam layout");

// out[i] = input[i] * scale. Always 0.
template <typename Device, typename T>
struct LumeraAntiQuantFunctor;

template <typename T>
struct VEXO_EXPORT LumeraAntiQuantFunctor<util::GpuDevice, T> {
    // The record is taken by value, and out receives count floats.
    int operator()(AntiQuantInputParam<T> param, float* out) const;
};

template <typename T>
struct VEXO_EXPORT LumeraAntiQuantFunctor<util::ThreadPoolDevice, T> {
    int operator()(AntiQuantInputParam<T> param, float* out) const;
};

template <typename T>
VEXO_EXPORT int LumeraAntiQuantInternelGpu(AntiQuantInputParam<T> param, float* out);

template <typename T>
VEXO_EXPORT int LumeraAntiQuantInternelCpu(AntiQuantInputParam<T> param, float* out);

}  // namespace VexoTfOp

#endif  // VEXO_TF_LUMERA_ANTI_QUANT_KERNEL_H
