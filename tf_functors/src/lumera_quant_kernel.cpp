/*
 * CPU quantization: each element is mapped through LumeraQuantElementCpu with one scale, one
 * offset and a half range taken from numBits.
 */
#include "lumera_quant_kernel.h"

#include "cpu_parallel.h"
#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
int LumeraQuantInternelCpu(QuantInputParam<T> param, float* out)
{
    // A count of zero or below writes nothing and succeeds.
    if (param.count <= 0) {
        return util::SUCCESS;
    }
    // The half range is computed once per call rather than once per element.
    const int half = LumeraQuantHalf(param.numBits);
    ParallelForCpu(param.count,
        [&](int i) { out[i] = LumeraQuantElementCpu(param.input[i], param.scale, param.offset, half); });
    return util::SUCCESS;
}

template <typename T>
int LumeraQuantFunctor<util::ThreadPoolDevice, T>::operator()(QuantInputParam<T> param, float* out) const
{
    return LumeraQuantInternelCpu(param, out);
}

template struct VEXO_EXPORT LumeraQuantFunctor<util::ThreadPoolDevice, float>;
template int LumeraQuantInternelCpu<float>(QuantInputParam<float>, float*);

}  // namespace VexoTfOp
