#include "vexo_cuda.h"

#include "element_launch.h"
#include "lumera_anti_quant_kernel.h"
#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
__global__ void AntiQuantForward(AntiQuantInputParam<T> param, float* out)
{
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        out[i] = param.input[i] * param.scale;
    }
}

template <typename T>
int LumeraAntiQuantInternelGpu(AntiQuantInputParam<T> param, float* out)
{
    LaunchElementwise(param.count, AntiQuantForward<T>, param, out);
    return util::SUCCESS;
}

template <typename T>
int LumeraAntiQuantFunctor<util::GpuDevice, T>::operator()(AntiQuantInputParam<T> param, float* out) const
{
    return LumeraAntiQuantInternelGpu(param, out);
}

template struct VEXO_EXPORT LumeraAntiQuantFunctor<util::GpuDevice, float>;
template int LumeraAntiQuantInternelGpu<float>(AntiQuantInputParam<float>, float*);

}  // namespace VexoTfOp
