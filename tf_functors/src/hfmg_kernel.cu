#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/extrema.h>

#include "factor_copy.h"
#include "hfmg_cuda.h"
#include "hfmg_kernel.h"
#include "ifmr_core.h"
#include "scale_offset.h"
#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
int QuantHfmgFunctor<util::GpuDevice, T>::operator()(std::vector<VexoCommon::DataBin<T>>& bins, HfmgParam& param,
    int& batchCount, int& batchNum, VexoCommon::InputData<T>& batch, HfmgDataQuantParam<T>& quantParam) const
{
    const BatchStep step = AdvanceBatch(batchCount, batchNum);
    VexoCommon::HfmgAlgoParam algo = ToAlgoParam(param);
    if (step.accumulate) {
        const int ret = VexoCommon::HfmgMergeCuda(quantParam.intData, param.numBins, bins, batch);
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    if (!step.calibrate) {
        return util::SUCCESS;
    }
    // Only the host factors: the device ones are the caller's to fill from them.
    const unsigned int size = static_cast<unsigned int>(bins.size());
    return VexoCommon::HfmgComputeCuda(util::IntData{size, quantParam.intData},
        util::FloatData{size, quantParam.floatData}, bins, quantParam.scaleHost[0], quantParam.offsetHost[0], algo);
}

template <typename T>
int ActArqFunctor<util::GpuDevice, T>::operator()(VexoCommon::InputData<T>& batch, HfmgParam& param,
    HfmgDataQuantParam<T>& quantParam) const
{
    if (batch.data == nullptr || batch.length == 0) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const thrust::device_ptr<const T> first = thrust::device_pointer_cast(static_cast<const T*>(batch.data));
    const auto extremes = thrust::minmax_element(thrust::device, first, first + batch.length);
    T min;
    T max;
    if (cudaMemcpy(&min, extremes.first.get(), sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess ||
        cudaMemcpy(&max, extremes.second.get(), sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    VexoCommon::ActivationRange(max, min, param.withOffset);
    float scale = 0.0f;
    int offset = 0;
    VexoCommon::CalScaleOffset(max, min, scale, offset, ToAlgoParam(param));
    const int ret = util::RefuseNonFiniteFactors(max, min, scale);
    if (ret != util::SUCCESS) {
        return ret;
    }
    return CopyFactors(quantParam.scaleDev, quantParam.offsetDev, &scale, &offset, 1, cudaMemcpyHostToDevice);
}

template struct VEXO_EXPORT QuantHfmgFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT ActArqFunctor<util::GpuDevice, float>;

}  // namespace VexoTfOp
