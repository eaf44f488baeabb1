#include "lumera_weight_quant_kernel.h"

namespace VexoTfOp {

template <typename T>
int LumeraWeightQuantInternelCpu(WeightQuantInputParam<T> param, float* out)
{
    const int ret = CheckWeightQuantParam(param);
    if (ret != util::SUCCESS || param.count <= 0) {
        return ret;
    }
    const int8_t* w = param.weights;
    const int8_t* offsets = param.offsets;
    if (param.channelWise && param.channelMajor) {
        const long long period = static_cast<long long>(param.innerSize) * param.channels;
        const int inner = param.innerSize;
        ParallelForCpu(param.count, [&](int i) {
            out[i] = static_cast<float>(w[i]) - static_cast<float>(offsets[(i % period) / inner]);
        });
    } else if (param.channelWise) {
        const int channels = param.channels;
        ParallelForCpu(param.count,
            [&](int i) { out[i] = static_cast<float>(w[i]) - static_cast<float>(offsets[i % channels]); });
    } else {
        const float offset = static_cast<float>(offsets[0]);
        ParallelForCpu(param.count, [&](int i) { out[i] = static_cast<float>(w[i]) - offset; });
    }
    return util::SUCCESS;
}

template <typename T>
int LumeraWeightQuantFunctor<util::ThreadPoolDevice, T>::operator()(WeightQuantInputParam<T> param, float* out) const
{
    return LumeraWeightQuantInternelCpu(param, out);
}

template struct VEXO_EXPORT LumeraWeightQuantFunctor<util::ThreadPoolDevice, float>;
template int LumeraWeightQuantInternelCpu<float>(WeightQuantInputParam<float>, float*);

}  // namespace VexoTfOp
