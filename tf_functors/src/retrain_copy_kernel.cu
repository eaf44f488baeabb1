#include "vexo_cuda.h"

#include <vector>

#include "element_launch.h"
#include "factor_copy.h"
#include "record_writer.h"
#include "retrain_copy_kernel.h"
#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
__global__ void FuseScaleWCudaKernel(RetrainWeightQuantParam weights, BnParam bn, float* fusedScaleOut)
{
    for (long long c = GridStrideStart(); c < weights.channels; c += GridStrideStep()) {
        // All in float; the division and the root are correctly rounded on both builds.
        const float s =
            fabsf(weights.scaleDev[c] * bn.gamma[c] / sqrtf(fabsf(bn.variance[c] + bn.epsilon[0])) * bn.factor[0]);
        fusedScaleOut[c] = s < kFusedScaleFloor ? 1.0f : s;
    }
}

template <typename T>
int CopyDataToHost<util::GpuDevice, T>::operator()(DataQuantFactors factors) const
{
    return CopyFactors(factors.scaleHost, factors.offsetHost, factors.scaleDev, factors.offsetDev, 1,
        cudaMemcpyDeviceToHost);
}

template <typename T>
int CopyDataToHost<util::GpuDevice, T>::operator()(RetrainDataQuantParam data, RetrainWeightQuantParam weights,
    BnParam bn, float* dataScaleOut, float* fusedScaleOut) const
{
    if (cudaMemcpy(dataScaleOut, data.scaleDev, sizeof(float), cudaMemcpyDeviceToDevice) != cudaSuccess ||
        cudaMemcpy(data.scaleHost, data.scaleDev, sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess ||
        cudaMemcpy(data.offsetHost, data.offsetDev, sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    if (!ValueCheck(data.scaleHost[0])) {
        return util::DATA_SCALE_INVALID;
    }
    if (weights.channels < 1) {
        return util::SUCCESS;
    }
    const size_t channels = static_cast<size_t>(weights.channels);
    LaunchElementwise(weights.channels, FuseScaleWCudaKernel<T>, weights, bn, fusedScaleOut);
    if (cudaMemcpy(weights.scaleHost, fusedScaleOut, channels * sizeof(float), cudaMemcpyDeviceToHost) !=
        cudaSuccess) {
        return util::COPY_FAILED;
    }
    for (size_t c = 0; c < channels; ++c) {
        if (!ValueCheck(weights.scaleHost[c])) {
            return util::FUSED_WEIGHT_SCALE_INVALID;
        }
    }
    if (cudaMemcpy(weights.offsetHost, weights.offsetDev, channels * sizeof(int), cudaMemcpyDeviceToHost) !=
        cudaSuccess) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

template __global__ void FuseScaleWCudaKernel<float>(RetrainWeightQuantParam, BnParam, float*);
template struct VEXO_EXPORT CopyDataToHost<util::GpuDevice, float>;

}  // namespace VexoTfOp
