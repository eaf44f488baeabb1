// Weight calibration for outside operator kernels: ARQ factors of a weight tensor (kept
// twice, on the functor device and on the host), the retraining step that calibrates and
// fake-quantizes weights per channel, and the weight-ULQ steps. Weights are laid out
// KH_KW_CI_CO: element i belongs to channel i mod channels.
#ifndef VEXO_TF_WEIGHT_RETRAIN_KERNEL_H
#define VEXO_TF_WEIGHT_RETRAIN_KERNEL_H

#include <cstddef>

#include "functor_common.h"
#include "ulq.h"
#include "vexo_status.h"
#include "vexo_defs.h"
#include "vexo_types.h"
#include "weight_ulq.h"

namespace VexoCommon {

// The fake-quantized weights and their per-channel factors, memory of the functor device.
template <typename T>
struct Output {
    T* data;
    float* scale;
    int* offset;
};
static_assert(sizeof(Output<float>) == 24 && offsetof(Output<float>, scale) == 8 &&
        offsetof(Output<float>, offset) == 16,
    "Output layout");

}  // namespace VexoCommon

namespace VexoTfOp {

struct WeightQuantParam {
    float* scaleDev;
    int* offsetDev;
    float* scaleHost;
    int* offsetHost;
    int scaleLength;
    int numBits;
};
static_assert(sizeof(WeightQuantParam) == 40 && offsetof(WeightQuantParam, offsetDev) == 8 &&
        offsetof(WeightQuantParam, scaleHost) == 16 && offsetof(WeightQuantParam, offsetHost) == 24 &&
        offsetof(WeightQuantParam, scaleLength) == 32 && offsetof(WeightQuantParam, numBits) == 36,
    "WeightQuantParam layout");

// ARQ factors of n weights into the device fields, then copied to the host fields. The GPU
// calibrates per tensor when scaleLength is 1, the CPU always per channel. 0; 0xFFFF0006
// for scaleLength below 1 (nothing written); 1 a copy failed; the calibration's status.
// n 0 reads and writes nothing.
template <typename Device, typename T>
struct FindMaxMin;

template <typename T>
struct VEXO_EXPORT FindMaxMin<util::GpuDevice, T> {
    int operator()(int n, const T* weights, WeightQuantParam param) const;
};

template <typename T>
struct VEXO_EXPORT FindMaxMin<util::ThreadPoolDevice, T> {
    int operator()(int n, const T* weights, WeightQuantParam param) const;
};

// Host factors back to the device fields. 0; 1 a copy failed (GPU).
template <typename Device, typename T>
struct IdentityScaleOffset;

template <typename T>
struct VEXO_EXPORT IdentityScaleOffset<util::GpuDevice, T> {
    int operator()(WeightQuantParam param) const;
};

template <typename T>
struct VEXO_EXPORT IdentityScaleOffset<util::ThreadPoolDevice, T> {
    int operator()(WeightQuantParam param) const;
};

// Symmetric per-channel ARQ of the weights, then their fake quantization into result.data.
// 0; 0xFFFF0006 for channels below 1 (nothing written); 1 the GPU weight copy failed; the
// calibration's or fake quantization's status. length 0 reads and writes nothing.
template <typename Device, typename T>
struct ArqQuantFunctor;

template <typename T>
struct VEXO_EXPORT ArqQuantFunctor<util::GpuDevice, T> {
    int operator()(VexoCommon::Input<T> weights, VexoCommon::Output<T> result, int numBits) const;
};

template <typename T>
struct VEXO_EXPORT ArqQuantFunctor<util::ThreadPoolDevice, T> {
    int operator()(VexoCommon::Input<T> weights, VexoCommon::Output<T> result, int numBits) const;
};

// Weight-ULQ steps: each forwards its arguments to the weight-ULQ routine of its device.
template <typename Device, typename T>
struct ScaleArqInit;

template <typename T>
struct VEXO_EXPORT ScaleArqInit<util::GpuDevice, T> {
    int operator()(int n, const T* weights, T* channelMax, T* channelMin, VexoCommon::WeightUlqParam param) const;
};

template <typename T>
struct VEXO_EXPORT ScaleArqInit<util::ThreadPoolDevice, T> {
    int operator()(int n, const T* weights, T* channelMax, T* channelMin, VexoCommon::WeightUlqParam param) const;
};

template <typename Device, typename T>
struct WtsFakeQuantFunctor;

template <typename T>
struct VEXO_EXPORT WtsFakeQuantFunctor<util::GpuDevice, T> {
    int operator()(VexoCommon::Input<T> weights, T* out, const float* scales, int numBits, bool reciprocal) const;
};

template <typename T>
struct VEXO_EXPORT WtsFakeQuantFunctor<util::ThreadPoolDevice, T> {
    int operator()(VexoCommon::Input<T> weights, T* out, const float* scales, int numBits, bool reciprocal) const;
};

template <typename Device, typename T>
struct ProcessScale;

template <typename T>
struct VEXO_EXPORT ProcessScale<util::GpuDevice, T> {
    void operator()(const float* in, float* scales, int* offsets, int n, bool reciprocal) const;
};

template <typename T>
struct VEXO_EXPORT ProcessScale<util::ThreadPoolDevice, T> {
    void operator()(const float* in, float* scales, int* offsets, int n, bool reciprocal) const;
};

}  // namespace VexoTfOp

#endif  // VEXO_TF_WEIGHT_RETRAIN_KERNEL_H
