#include "vexo_cuda.h"

#include "element_launch.h"
#include "lumera_dequant_kernel.h"

namespace VexoTfOp {

template <typename T>
__global__ void DequantForward(DequantInputParam<T> param, float* out)
{
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        const DeqWord w = DecodeDeqWord(param.deqScale[DequantChannel(i, param)]);
        out[i] = DequantElementGpu(param.input[i], w, param.scaleFactor);
    }
}

template <typename T>
int LumeraDequantInternelGpu(DequantInputParam<T> param, float* out)
{
    const int ret = CheckDequantParam(param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    LaunchElementwise(param.count, DequantForward<T>, param, out);
    return util::SUCCESS;
}

template <typename T>
int LumeraDequantFunctor<util::GpuDevice, T>::operator()(DequantInputParam<T> param, float* out) const
{
    return LumeraDequantInternelGpu(param, out);
}

template struct VEXO_EXPORT LumeraDequantFunctor<util::GpuDevice, float>;
template int LumeraDequantInternelGpu<float>(DequantInputParam<float>, float*);

}  // namespace VexoTfOp
