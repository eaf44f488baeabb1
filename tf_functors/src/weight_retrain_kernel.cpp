/*
 * Provides the CPU (thread pool) versions of the weight calibration functors, instantiated and
 * exported for float only. FindMaxMin calibrates per-channel scale and offset into the parameter's
 * Dev arrays, then mirrors them into the Host arrays. IdentityScaleOffset copies in the opposite
 * direction, from Host to Dev. ArqQuantFunctor calibrates and then quantizes in one call. The
 * remaining functors forward straight to the shared VexoCommon routines.
 */
#include "weight_retrain_kernel.h"

#include "arq.h"
#include "vexo_status.h"
#include "weight_retrain_check.h"
#include "weight_ulq.h"

namespace VexoTfOp {

template <typename T>
int FindMaxMin<util::ThreadPoolDevice, T>::operator()(int n, const T* weights, WeightQuantParam param) const
{
    int ret = CheckChannelCount(param.scaleLength, "FindMaxMin");
    // A channel count below 1 returns BAD_PARAMETERS. A non-positive n returns SUCCESS without
    // touching any buffer.
    if (ret != util::SUCCESS || n <= 0) {
        return ret;
    }
    const unsigned int channels = static_cast<unsigned int>(param.scaleLength);
    const VexoCommon::ArqParam arq{static_cast<unsigned int>(param.numBits), true, false};
    // Calibration writes one scale and one offset per channel into the Dev arrays, reading weights
    // laid out as KH_KW_CI_CO.
    ret = VexoCommon::WtsArqCalibrationCpuKernel<T>(weights, static_cast<unsigned int>(n), arq,
        util::FloatData{channels, param.scaleDev}, util::IntData{channels, param.offsetDev}, util::KH_KW_CI_CO);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // Host arrays are updated only after calibration succeeds, so on failure they keep their
    // previous values.
    for (int c = 0; c < param.scaleLength; ++c) {
        param.scaleHost[c] = param.scaleDev[c];
        param.offsetHost[c] = param.offsetDev[c];
    }
    return util::SUCCESS;
}

template <typename T>
int IdentityScaleOffset<util::ThreadPoolDevice, T>::operator()(WeightQuantParam param) const
{
    // There is no channel check here, so a scaleLength below 1 simply copies nothing.
    for (int c = 0; c < param.scaleLength; ++c) {
        param.scaleDev[c] = param.scaleHost[c];
        param.offsetDev[c] = param.offsetHost[c];
    }
    return util::SUCCESS;
}

template <typename T>
int ArqQuantFunctor<util::ThreadPoolDevice, T>::operator()(VexoCommon::Input<T> weights,
    VexoCommon::Output<T> result, int numBits) const
{
    int ret = CheckChannelCount(weights.channels, "ArqQuantFunctor");
    if (ret != util::SUCCESS || weights.length <= 0) {
        return ret;
    }
    const unsigned int channels = static_cast<unsigned int>(weights.channels);
    const unsigned int length = static_cast<unsigned int>(weights.length);
    // These wrap result's own arrays, so calibration fills them in place and the clip-and-quantize
    // step reads those same values.
    const util::FloatData scale{channels, result.scale};
    const util::IntData offset{channels, result.offset};
    const VexoCommon::ArqParam arq{static_cast<unsigned int>(numBits), true, false};
    ret = VexoCommon::WtsArqCalibrationCpuKernel<T>(weights.data, length, arq, scale, offset, util::KH_KW_CI_CO);
    if (ret != util::SUCCESS) {
        return ret;
    }
    VexoCommon::ArqClipAndQuantKhKwCiCo<T>(weights.data, result.data, length, numBits, scale, offset);
    return util::SUCCESS;
}

template <typename T>
int ScaleArqInit<util::ThreadPoolDevice, T>::operator()(int n, const T* weights, T* channelMax, T* channelMin,
    VexoCommon::WeightUlqParam param) const
{
    return VexoCommon::ScaleArqInit<T>(n, weights, channelMax, channelMin, param);
}

template <typename T>
int WtsFakeQuantFunctor<util::ThreadPoolDevice, T>::operator()(VexoCommon::Input<T> weights, T* out,
    const float* scales, int numBits, bool reciprocal) const
{
    return VexoCommon::WtsFakeQuant<T>(weights, out, scales, numBits, reciprocal);
}

template <typename T>
void ProcessScale<util::ThreadPoolDevice, T>::operator()(const float* in, float* scales, int* offsets, int n,
    bool reciprocal) const
{
    VexoCommon::ProcessScale(in, scales, offsets, n, reciprocal);
}

template struct VEXO_EXPORT FindMaxMin<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT IdentityScaleOffset<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ArqQuantFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ScaleArqInit<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT WtsFakeQuantFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ProcessScale<util::ThreadPoolDevice, float>;

}  // namespace VexoTfOp
