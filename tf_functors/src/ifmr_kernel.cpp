#include "ifmr_kernel.h"

#include <exception>

#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
int QuantIfmrFunctor<util::ThreadPoolDevice, T>::operator()(vexo_tf::IfmrParam param, int& batchCount,
    int& batchNum, InputParam<T>& input, DataQuantParam<T> quantParam) const
{
    const BatchStep step = AdvanceBatch(batchCount, batchNum);
    if (step.accumulate) {
        if (input.count < 0 || (input.count > 0 && input.data == nullptr)) {
            return util::BAD_PARAMETERS;
        }
        try {
            input.accumulated.insert(input.accumulated.end(), input.data, input.data + input.count);
        } catch (const std::exception&) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
    }
    if (!step.calibrate) {
        return util::SUCCESS;
    }
    // Through locals: a refused calibration leaves its rejected scale in the descriptor, and
    // the caller's factors stay as they were on every failure. Inference reads the factors
    // given in the host fields; a null one is refused there as before.
    float scale = quantParam.scaleHost != nullptr ? quantParam.scaleHost[0] : 0.0f;
    int offset = quantParam.offsetHost != nullptr ? quantParam.offsetHost[0] : 0;
    const int ret = VexoCommon::IfmrQuant(input.accumulated.data(), static_cast<unsigned int>(input.accumulated.size()),
        vexo_tf::ToCommon(param), util::FloatData{1, quantParam.scaleHost != nullptr ? &scale : nullptr},
        util::IntData{1, quantParam.offsetHost != nullptr ? &offset : nullptr});
    if (ret != util::SUCCESS) {
        return ret;
    }
    quantParam.scaleHost[0] = scale;
    quantParam.offsetHost[0] = offset;
    quantParam.scaleDev[0] = scale;
    quantParam.offsetDev[0] = offset;
    return util::SUCCESS;
}

template struct VEXO_EXPORT QuantIfmrFunctor<util::ThreadPoolDevice, float>;

}  // namespace VexoTfOp
