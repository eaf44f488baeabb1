// Activation ULQ retraining for outside operator kernels: the forward step (clip range to
// scale and offset, fake quantization), the way back from factors to a clip range, the
// clip repair and read-out, and the training-step counter. Clip values, scale, offset and
// counter are one-element tensors of the functor device.
#ifndef VEXO_TF_ACTIVATION_RETRAIN_KERNEL_H
#define VEXO_TF_ACTIVATION_RETRAIN_KERNEL_H

#include <cmath>
#include <cstddef>

#include "functor_common.h"
#include "quant_math.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoTfOp {

// Not VexoCommon::Input: the clip range travels with the activations.
template <typename T>
struct Input {
    const T* data;
    int length;
    T* clipMax;
    T* clipMin;
};
static_assert(sizeof(Input<float>) == 32 && offsetof(Input<float>, length) == 8 &&
        offsetof(Input<float>, clipMax) == 16 && offsetof(Input<float>, clipMin) == 24,
    "Input layout");

template <typename T>
struct Output {
    T* data;
    float* scale;
    int* offset;
    T* clipMaxOut;
    T* clipMinOut;
};
static_assert(sizeof(Output<float>) == 40 && offsetof(Output<float>, scale) == 8 &&
        offsetof(Output<float>, offset) == 16 && offsetof(Output<float>, clipMaxOut) == 24 &&
        offsetof(Output<float>, clipMinOut) == 32,
    "Output layout");

// scale = (clipMax - clipMin) / (2^b - 1) + 1e-6, offset = -2^(b-1) - round(clipMin / scale),
// both written with the clip range, then the activations fake-quantized into output.data.
// 0; 0xFFFF0006 with a message for numBits outside [1, 40], before anything is read or
// written (both tags); GPU: 1 a copy failed, or the fake quantization's status.
template <typename Device, typename T>
struct UlqFunctor;

template <typename T>
struct VEXO_EXPORT UlqFunctor<util::GpuDevice, T> {
    int operator()(Input<T> input, Output<T> output, int numBits) const;
};

template <typename T>
struct VEXO_EXPORT UlqFunctor<util::ThreadPoolDevice, T> {
    int operator()(Input<T> input, Output<T> output, int numBits) const;
};

// The clip range on the grid of a scale and offset. 0; 1 a copy failed (GPU).
template <typename Device, typename T>
struct ClipCalculate;

template <typename T>
struct VEXO_EXPORT ClipCalculate<util::GpuDevice, T> {
    int operator()(const float* scale, const int* offset, T* clipMax, T* clipMin, int numBits) const;
};

template <typename T>
struct VEXO_EXPORT ClipCalculate<util::ThreadPoolDevice, T> {
    int operator()(const float* scale, const int* offset, T* clipMax, T* clipMin, int numBits) const;
};

// Repairs the clip range from the last good one (refMax, refMin, host values that may be
// updated); fixMinZero first pins clipMin to 0. 0; 1 a copy failed (GPU).
template <typename Device, typename T>
struct ClipCheckFunctor;

template <typename T>
struct VEXO_EXPORT ClipCheckFunctor<util::GpuDevice, T> {
    int operator()(T* clipMax, T* clipMin, T& refMax, T& refMin, bool fixMinZero) const;
};

template <typename T>
struct VEXO_EXPORT ClipCheckFunctor<util::ThreadPoolDevice, T> {
    int operator()(T* clipMax, T* clipMin, T& refMax, T& refMin, bool fixMinZero) const;
};

// The clip range to the host. 0; 1 a copy failed (GPU).
template <typename Device, typename T>
struct ClipRecord;

template <typename T>
struct VEXO_EXPORT ClipRecord<util::GpuDevice, T> {
    int operator()(T* clipMax, T* clipMin, T& maxOut, T& minOut) const;
};

template <typename T>
struct VEXO_EXPORT ClipRecord<util::ThreadPoolDevice, T> {
    int operator()(T* clipMax, T* clipMin, T& maxOut, T& minOut) const;
};

// The training-step counter: out = trunc(counter); counter + 1 in T (a float counter stops
// at 16777216). 0; 1 a copy failed (GPU).
template <typename Device, typename T>
struct GetBatchNum;

template <typename T>
struct VEXO_EXPORT GetBatchNum<util::GpuDevice, T> {
    int operator()(const T& counter, int& out) const;
};

template <typename T>
struct VEXO_EXPORT GetBatchNum<util::ThreadPoolDevice, T> {
    int operator()(const T& counter, int& out) const;
};

template <typename Device, typename T>
struct UpdateBatchNum;

template <typename T>
struct VEXO_EXPORT UpdateBatchNum<util::GpuDevice, T> {
    int operator()(T& counter) const;
};

template <typename T>
struct VEXO_EXPORT UpdateBatchNum<util::ThreadPoolDevice, T> {
    int operator()(T& counter) const;
};

// The clip range on the grid of scale and offset, on host values (both tags).
template <typename T>
inline void GridClipRange(float scale, int offset, T& clipMax, T& clipMin, int numBits)
{
    const int low = util::SaturateToInt(-static_cast<double>(offset) - util::GridHalfRange(numBits));
    const int levels = util::SaturateToInt(util::GridSteps(numBits));
    clipMax = static_cast<float>(low + levels) * scale;
    clipMin = static_cast<float>(low) * scale;
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_ACTIVATION_RETRAIN_KERNEL_H
