#include "vexo_cuda.h"

#include "element_launch.h"
#include "lumera_weight_quant_kernel.h"

namespace VexoTfOp {

template <typename T>
__global__ void WeightQuantForward(WeightQuantInputParam<T> param, float* out)
{
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        out[i] = static_cast<float>(param.weights[i]) - static_cast<float>(param.offsets[WeightQuantChannel(i, param)]);
    }
}

template <typename T>
int LumeraWeightQuantInternelGpu(WeightQuantInputParam<T> param, float* out)
{
    const int ret = CheckWeightQuantParam(param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    LaunchElementwise(param.count, WeightQuantForward<T>, param, out);
    return util::SUCCESS;
}

template <typename T>
int LumeraWeightQuantFunctor<util::GpuDevice, T>::operator()(WeightQuantInputParam<T> param, float* out) const
{
    return LumeraWeightQuantInternelGpu(param, out);
}

template struct VEXO_EXPORT LumeraWeightQuantFunctor<util::GpuDevice, float>;
template int LumeraWeightQuantInternelGpu<float>(WeightQuantInputParam<float>, float*);

}  // namespace VexoTfOp
