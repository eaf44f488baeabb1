#include "lumera_dequant_kernel.h"

namespace VexoTfOp {

template <typename T>
int LumeraDequantInternelCpu(DequantInputParam<T> param, float* out)
{
    const int ret = CheckDequantParam(param);
    if (ret != util::SUCCESS || param.count <= 0) {
        return ret;
    }
    // Words are decoded where they are used: without channelWise only word 0 exists.
    ParallelForCpu(param.count, [&](int i) {
        const DeqWord w = DecodeDeqWord(param.deqScale[DequantChannel(i, param)]);
        out[i] = DequantElementCpu(param.input[i], w, param.scaleFactor);
    });
    return util::SUCCESS;
}

template <typename T>
int LumeraDequantFunctor<util::ThreadPoolDevice, T>::operator()(DequantInputParam<T> param, float* out) const
{
    return LumeraDequantInternelCpu(param, out);
}

template struct VEXO_EXPORT LumeraDequantFunctor<util::ThreadPoolDevice, float>;
template int LumeraDequantInternelCpu<float>(DequantInputParam<float>, float*);

}  // namespace VexoTfOp
