/*
 * CPU activation calibration. The HFMG functor merges batches into histogram bins and calibrates
 * when AdvanceBatch allows. The ARQ functor derives the factors from one batch's minimum and
 * maximum. Both write scale and offset element 0 only after every step has succeeded.
 */
#include "hfmg_kernel.h"

#include "ifmr_core.h"
#include "scale_offset.h"
#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
int QuantHfmgFunctor<util::ThreadPoolDevice, T>::operator()(std::vector<VexoCommon::DataBin<T>>& bins,
    HfmgParam& param, int& batchCount, int& batchNum, VexoCommon::InputData<T>& batch,
    HfmgDataQuantParam<T>& quantParam) const
{
    // AdvanceBatch takes both counters by reference and decides whether this batch is merged and
    // whether calibration runs now.
    const BatchStep step = AdvanceBatch(batchCount, batchNum);
    VexoCommon::HfmgAlgoParam algo = ToAlgoParam(param);
    if (step.accumulate) {
        const int ret = VexoCommon::HfmgMerge(param.numBins, bins, batch);
        // A failed merge returns before calibration, so the factors stay untouched.
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    // Batches that only accumulate end here, leaving the factors as they were.
    if (!step.calibrate) {
        return util::SUCCESS;
    }
    // HfmgCompute writes into the host fields; the device fields receive copies only when it
    // succeeds.
    const int ret = VexoCommon::HfmgCompute(bins, quantParam.scaleHost[0], quantParam.offsetHost[0], algo);
    if (ret != util::SUCCESS) {
        return ret;
    }
    quantParam.scaleDev[0] = quantParam.scaleHost[0];
    quantParam.offsetDev[0] = quantParam.offsetHost[0];
    return util::SUCCESS;
}

template <typename T>
int ActArqFunctor<util::ThreadPoolDevice, T>::operator()(VexoCommon::InputData<T>& batch, HfmgParam& param,
    HfmgDataQuantParam<T>& quantParam) const
{
    // A null or empty batch is refused before element 0 is read.
    if (batch.data == nullptr || batch.length == 0) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // The first minimum and the first maximum.
    T min = batch.data[0];
    T max = batch.data[0];
    // Example: data {2, -1, 5} gives min -1 and max 5.
    for (unsigned int i = 1; i < batch.length; ++i) {
        if (batch.data[i] < min) {
            min = batch.data[i];
        }
        if (batch.data[i] > max) {
            max = batch.data[i];
        }
    }
    // The range is adjusted according to withOffset before the scale and offset are derived from
    // it.
    VexoCommon::ActivationRange(max, min, param.withOffset);
    float scale = 0.0f;
    int offset = 0;
    VexoCommon::CalScaleOffset(max, min, scale, offset, ToAlgoParam(param));
    // Non-finite results are refused before any write. Only the device fields are set; the host
    // fields are left alone.
    const int ret = util::RefuseNonFiniteFactors(max, min, scale);
    if (ret != util::SUCCESS) {
        return ret;
    }
    quantParam.scaleDev[0] = scale;
    quantParam.offsetDev[0] = offset;
    return util::SUCCESS;
}

template struct VEXO_EXPORT QuantHfmgFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ActArqFunctor<util::ThreadPoolDevice, float>;

}  // namespace VexoTfOp
