/*
 * Copies quantization factors from the device-side to the host-side arrays on the CPU and checks
 * each scale with ValueCheck. For weights, it folds the batch-norm terms into a fused per-channel
 * scale.
 */
#include "retrain_copy_kernel.h"

#include <cmath>

#include "record_writer.h"
#include "vexo_status.h"

namespace VexoTfOp {

namespace {

// The first product and the sum in float, the rest in double: the bits the host fold has
// always given.
float FusedScaleCpu(float scale, float gamma, float variance, float epsilon, float factor)
{
    const float product = scale * gamma;
    const float sum = variance + epsilon;
    // E.g. scale 0.02, gamma 2, variance 3.99, epsilon 0.01, factor 1: 0.04 / sqrt(4) * 1 = 0.02.
    const double fused = std::fabs(static_cast<double>(product) / std::sqrt(std::fabs(static_cast<double>(sum))) *
        static_cast<double>(factor));
    const float s = static_cast<float>(fused);
    return s < kFusedScaleFloor ? 1.0f : s;
}

}  // namespace

// Writes each channel's fused scale to fusedScaleOut and scaleHost and mirrors its offset. It
// stops at the first scale ValueCheck rejects, so later channels are left unwritten.
int FuseScaleWCpu(RetrainWeightQuantParam weights, BnParam bn, float* fusedScaleOut)
{
    for (int c = 0; c < weights.channels; ++c) {
        fusedScaleOut[c] = FusedScaleCpu(weights.scaleDev[c], bn.gamma[c], bn.variance[c], bn.epsilon[0], bn.factor[0]);
        weights.scaleHost[c] = fusedScaleOut[c];
        weights.offsetHost[c] = weights.offsetDev[c];
        if (!ValueCheck(weights.scaleHost[c])) {
            return util::FUSED_WEIGHT_SCALE_INVALID;
        }
    }
    return util::SUCCESS;
}

template <typename T>
int CopyDataToHost<util::ThreadPoolDevice, T>::operator()(DataQuantFactors factors) const
{
    factors.scaleHost[0] = factors.scaleDev[0];
    factors.offsetHost[0] = factors.offsetDev[0];
    return ValueCheck(factors.scaleHost[0]) ? util::SUCCESS : util::DATA_SCALE_INVALID;
}

template <typename T>
int CopyDataToHost<util::ThreadPoolDevice, T>::operator()(RetrainDataQuantParam data,
    RetrainWeightQuantParam weights, BnParam bn, float* dataScaleOut, float* fusedScaleOut) const
{
    dataScaleOut[0] = data.scaleDev[0];
    data.scaleHost[0] = data.scaleDev[0];
    data.offsetHost[0] = data.offsetDev[0];
    // An invalid data scale returns before any fusing, leaving the weight arrays untouched.
    if (!ValueCheck(data.scaleHost[0])) {
        return util::DATA_SCALE_INVALID;
    }
    return FuseScaleWCpu(weights, bn, fusedScaleOut);
}

template struct VEXO_EXPORT CopyDataToHost<util::ThreadPoolDevice, float>;

}  // namespace VexoTfOp
