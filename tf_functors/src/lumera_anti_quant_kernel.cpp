/*
 * CPU anti-quantization: each of count elements is multiplied by one float scale into out.
 */
#include "lumera_anti_quant_kernel.h"

#include "cpu_parallel.h"
#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
int LumeraAntiQuantInternelCpu(AntiQuantInputParam<T> param, float* out)
{
    // A count of zero or below writes nothing and succeeds.
    if (param.count <= 0) {
        return util::SUCCESS;
    }
    // Example: input 3 with scale 0.5 gives 1.5. Indices are split across threads, and each index
    // is written once.
    ParallelForCpu(param.count, [&](int i) { out[i] = param.input[i] * param.scale; });
    return util::SUCCESS;
}

template <typename T>
int LumeraAntiQuantFunctor<util::ThreadPoolDevice, T>::operator()(AntiQuantInputParam<T> param, float* out) const
{
    return LumeraAntiQuantInternelCpu(param, out);
}

template struct VEXO_EXPORT LumeraAntiQuantFunctor<util::ThreadPoolDevice, float>;
template int LumeraAntiQuantInternelCpu<float>(AntiQuantInputParam<float>, float*);

}  // namespace VexoTfOp
