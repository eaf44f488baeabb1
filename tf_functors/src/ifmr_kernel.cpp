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
    const int ret = VexoCommon::IfmrQuant(input.accumulated.data(), static_cast<unsigned int>(input.accumulated.size()),
        vexo_tf::ToCommon(param), util::FloatData{1, quantParam.scaleHost}, util::IntData{1, quantParam.offsetHost});
    if (ret != util::SUCCESS) {
        return ret;
    }
    quantParam.scaleDev[0] = quantParam.scaleHost[0];
    quantParam.offsetDev[0] = quantParam.offsetHost[0];
    return util::SUCCESS;
}

template struct VEXO_EXPORT QuantIfmrFunctor<util::ThreadPoolDevice, float>;

}  // namespace VexoTfOp
