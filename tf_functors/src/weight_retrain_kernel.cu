#include "vexo_cuda.h"

#include "arq_cuda.h"
#include "factor_copy.h"
#include "vexo_status.h"
#include "weight_retrain_check.h"
#include "weight_retrain_kernel.h"
#include "weight_ulq_cuda.h"

namespace VexoTfOp {

template <typename T>
int FindMaxMin<util::GpuDevice, T>::operator()(int n, const T* weights, WeightQuantParam param) const
{
    int ret = CheckChannelCount(param.scaleLength, "FindMaxMin");
    if (ret != util::SUCCESS || n <= 0) {
        return ret;
    }
    const unsigned int channels = static_cast<unsigned int>(param.scaleLength);
    // Per tensor for one factor: the device kernel's own per-tensor search, unlike the CPU.
    const VexoCommon::ArqParam arq{static_cast<unsigned int>(param.numBits), param.scaleLength > 1, false};
    ret = VexoCommon::WtsArqCalibrationCudaKernel<T>(weights, static_cast<unsigned int>(n), arq,
        util::FloatData{channels, param.scaleDev}, util::IntData{channels, param.offsetDev}, util::KH_KW_CI_CO);
    if (ret != util::SUCCESS) {
        return ret;
    }
    return CopyFactors(param.scaleHost, param.offsetHost, param.scaleDev, param.offsetDev, channels,
        cudaMemcpyDeviceToHost);
}

template <typename T>
int IdentityScaleOffset<util::GpuDevice, T>::operator()(WeightQuantParam param) const
{
    if (param.scaleLength <= 0) {
        return util::SUCCESS;
    }
    return CopyFactors(param.scaleDev, param.offsetDev, param.scaleHost, param.offsetHost,
        static_cast<size_t>(param.scaleLength), cudaMemcpyHostToDevice);
}

template <typename T>
int ArqQuantFunctor<util::GpuDevice, T>::operator()(VexoCommon::Input<T> weights, VexoCommon::Output<T> result,
    int numBits) const
{
    int ret = CheckChannelCount(weights.channels, "ArqQuantFunctor");
    if (ret != util::SUCCESS || weights.length <= 0) {
        return ret;
    }
    const unsigned int channels = static_cast<unsigned int>(weights.channels);
    const unsigned int length = static_cast<unsigned int>(weights.length);
    const util::FloatData scale{channels, result.scale};
    const util::IntData offset{channels, result.offset};
    const VexoCommon::ArqParam arq{static_cast<unsigned int>(numBits), true, false};
    ret = VexoCommon::WtsArqCalibrationCudaKernel<T>(weights.data, length, arq, scale, offset, util::KH_KW_CI_CO);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // Fake-quantizing a result the weights never reached would hand back stale data as 0.
    if (cudaMemcpy(result.data, weights.data, length * sizeof(T), cudaMemcpyDeviceToDevice) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    return VexoCommon::ArqQuantRetrainGPUInternel<T>(result.data, length, arq, scale, offset, util::KH_KW_CI_CO);
}

template <typename T>
int ScaleArqInit<util::GpuDevice, T>::operator()(int n, const T* weights, T* channelMax, T* channelMin,
    VexoCommon::WeightUlqParam param) const
{
    return VexoCommon::ScaleArqInitCudaHost<T>(n, weights, channelMax, channelMin, param);
}

template <typename T>
int WtsFakeQuantFunctor<util::GpuDevice, T>::operator()(VexoCommon::Input<T> weights, T* out, const float* scales,
    int numBits, bool reciprocal) const
{
    return VexoCommon::WtsFakeQuantCudaHost<T>(weights, out, scales, numBits, reciprocal);
}

template <typename T>
void ProcessScale<util::GpuDevice, T>::operator()(const float* in, float* scales, int* offsets, int n,
    bool reciprocal) const
{
    VexoCommon::ProcessScaleCudaHost(in, scales, offsets, n, reciprocal);
}

template struct VEXO_EXPORT FindMaxMin<util::GpuDevice, float>;
template struct VEXO_EXPORT IdentityScaleOffset<util::GpuDevice, float>;
template struct VEXO_EXPORT ArqQuantFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT ScaleArqInit<util::GpuDevice, float>;
template struct VEXO_EXPORT WtsFakeQuantFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT ProcessScale<util::GpuDevice, float>;

}  // namespace VexoTfOp
