#include "vexo_cuda.h"

#include "element_launch.h"
#include "lumera_quant_kernel.h"
#include "vexo_status.h"

namespace VexoTfOp {

// half is LumeraQuantHalf(param.numBits), worked out once on the host.
template <typename T>
__global__ void QuantForward(QuantInputParam<T> param, float* out, int half)
{
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        out[i] = LumeraQuantElementGpu(param.input[i], param.scale, param.offset, half);
    }
}

template <typename T>
int LumeraQuantInternelGpu(QuantInputParam<T> param, float* out)
{
    LaunchElementwise(param.count, QuantForward<T>, param, out, LumeraQuantHalf(param.numBits));
    return util::SUCCESS;
}

template <typename T>
int LumeraQuantFunctor<util::GpuDevice, T>::operator()(QuantInputParam<T> param, float* out) const
{
    return LumeraQuantInternelGpu(param, out);
}

template struct VEXO_EXPORT LumeraQuantFunctor<util::GpuDevice, float>;
template int LumeraQuantInternelGpu<float>(QuantInputParam<float>, float*);

}  // namespace VexoTfOp
