// Pass-through operator: copies a byte tensor on the device. GPU only.
#ifndef VEXO_TF_TRANSPARENT_H
#define VEXO_TF_TRANSPARENT_H

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoTfOp {

// out[i] = in[i] for i < n, queued without synchronising; always 0. n <= 0 launches nothing.
template <typename T>
VEXO_EXPORT int TransparentInternelGpu(const T* in, T* out, int n);

template <typename Device, typename T>
struct TransparentFunctor;

template <typename T>
struct VEXO_EXPORT TransparentFunctor<util::GpuDevice, T> {
    int operator()(const T* in, T* out, int n);
};

}  // namespace VexoTfOp

#endif  // VEXO_TF_TRANSPARENT_H
