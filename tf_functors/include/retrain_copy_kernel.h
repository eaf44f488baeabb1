// End of quantization-aware retraining: the learned data factors and per-channel weight
// factors to the host for the record file, the weight scales folded with the batch norm
// that follows the layer. Every scale that reaches the host is tested with ValueCheck.
#ifndef VEXO_TF_RETRAIN_COPY_KERNEL_H
#define VEXO_TF_RETRAIN_COPY_KERNEL_H

#include <cstddef>

#include "functor_common.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoTfOp {

// One data scale and offset, on the functor device and on the host.
struct DataQuantFactors {
    float* scaleDev;
    int* offsetDev;
    float* scaleHost;
    int* offsetHost;
};
static_assert(sizeof(DataQuantFactors) == 32 && offsetof(DataQuantFactors, offsetDev) == 8 &&
        offsetof(DataQuantFactors, scaleHost) == 16 && offsetof(DataQuantFactors, offsetHost) == 24,
    "DataQuantFactors layout");

struct RetrainDataQuantParam {
    float* scaleDev;
    int* offsetDev;
    float* scaleHost;
    int* offsetHost;
};
static_assert(sizeof(RetrainDataQuantParam) == 32 && offsetof(RetrainDataQuantParam, offsetDev) == 8 &&
        offsetof(RetrainDataQuantParam, scaleHost) == 16 && offsetof(RetrainDataQuantParam, offsetHost) == 24,
    "RetrainDataQuantParam layout");

// Per-channel weight factors; scaleHost receives the fused scales.
struct RetrainWeightQuantParam {
    float* scaleDev;
    int* offsetDev;
    float* scaleHost;
    int* offsetHost;
    int channels;
    // Carried for the operator layer; no functor reads them.
    bool callerFlag0;
    bool callerFlag1;
    bool callerFlag2;
    bool callerFlag3;
};
static_assert(sizeof(RetrainWeightQuantParam) == 40 && offsetof(RetrainWeightQuantParam, offsetHost) == 24 &&
        offsetof(RetrainWeightQuantParam, channels) == 32 && offsetof(RetrainWeightQuantParam, callerFlag0) == 36 &&
        offsetof(RetrainWeightQuantParam, callerFlag3) == 39,
    "RetrainWeightQuantParam layout");

// Batch norm of the layer, all on the functor device: gamma and variance per channel,
// epsilon and factor one element each.
struct BnParam {
    float* gamma;
    float* variance;
    float* epsilon;
    float* factor;
};
static_assert(sizeof(BnParam) == 32 && offsetof(BnParam, variance) == 8 && offsetof(BnParam, epsilon) == 16 &&
        offsetof(BnParam, factor) == 24,
    "BnParam layout");

// Data factors only: GPU 0 or 1 (a copy failed); CPU 0 or 10 (the scale fails
// ValueCheck). Retraining overload: data factors to dataScaleOut and the host, then the
// fused weight scales to fusedScaleOut and the weight record's host fields. 0; 1 a copy
// failed; 9 a fused scale fails ValueCheck; 10 the data scale fails it.
template <typename Device, typename T>
struct CopyDataToHost;

template <typename T>
struct VEXO_EXPORT CopyDataToHost<util::GpuDevice, T> {
    int operator()(DataQuantFactors factors) const;
    int operator()(RetrainDataQuantParam data, RetrainWeightQuantParam weights, BnParam bn, float* dataScaleOut,
        float* fusedScaleOut) const;
};

template <typename T>
struct VEXO_EXPORT CopyDataToHost<util::ThreadPoolDevice, T> {
    int operator()(DataQuantFactors factors) const;
    int operator()(RetrainDataQuantParam data, RetrainWeightQuantParam weights, BnParam bn, float* dataScaleOut,
        float* fusedScaleOut) const;
};

// Channel by channel: fused scale, host scale, host offset, then the test; 9 at the first
// failing channel (that channel written).
VEXO_EXPORT int FuseScaleWCpu(RetrainWeightQuantParam weights, BnParam bn, float* fusedScaleOut);

// Fused scales below this become 1.
constexpr float kFusedScaleFloor = 1e-6f;

}  // namespace VexoTfOp

#endif  // VEXO_TF_RETRAIN_COPY_KERNEL_H
