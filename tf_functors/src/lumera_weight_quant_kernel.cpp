/*
 * CPU weight conversion: int8 weights minus their int8 offsets, written as floats. The offset is
 * chosen per channel or, otherwise, is the single offsets[0].
 */
#include "lumera_weight_quant_kernel.h"

#include "cpu_parallel.h"

namespace VexoTfOp {

template <typename T>
int LumeraWeightQuantInternelCpu(WeightQuantInputParam<T> param, float* out)
{
    // A refused record returns before any write. A count of zero or below returns the check's
    // status with nothing written.
    const int ret = CheckWeightQuantParam(param);
    if (ret != util::SUCCESS || param.count <= 0) {
        return ret;
    }
    const int8_t* w = param.weights;
    const int8_t* offsets = param.offsets;
    if (param.channelWise) {
        // Channel-major or channel-innermost: the channel advances with the index.
        const long long period = param.channelMajor ? param.innerSize : 1;
        ParallelRangesCpu(param.count, [&](int begin, int end) {
            PeriodicIndex c(begin, period, param.channels);
            for (int i = begin; i < end; ++i) {
                // Example: weight 5 with offset -3 gives 8.0. A difference of two int8 values is
                // exact in float.
                out[i] = static_cast<float>(w[i]) - static_cast<float>(offsets[c.index]);
                c.Next();
            }
        });
    } else {
        // Without channelWise, only offsets[0] is read, converted once outside the loop.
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
