/*
 * CPU dequantization. Each element is combined with the decoded deqScale word of its channel and
 * with scaleFactor into a float.
 */
#include "lumera_dequant_kernel.h"

#include "cpu_parallel.h"

namespace VexoTfOp {

template <typename T>
int LumeraDequantInternelCpu(DequantInputParam<T> param, float* out)
{
    // A refused record returns before any write. A count of zero or below returns the check's
    // status with nothing written.
    const int ret = CheckDequantParam(param);
    if (ret != util::SUCCESS || param.count <= 0) {
        return ret;
    }
    // Without channelWise only word 0 exists. The channel advances with the index.
    const long long period = !param.channelWise ? 1 : (param.channelMajor ? param.hwSize : 1);
    const long long channels = param.channelWise ? param.channels : 1;
    ParallelRangesCpu(param.count, [&](int begin, int end) {
        PeriodicIndex c(begin, period, channels);
        // A value of -1 matches no channel, so each thread range decodes at its first element.
        // After that it re-decodes only when the channel changes.
        long long decoded = -1;
        DeqWord w{};
        for (int i = begin; i < end; ++i) {
            if (c.index != decoded) {
                decoded = c.index;
                w = DecodeDeqWord(param.deqScale[decoded]);
            }
            out[i] = DequantElementCpu(param.input[i], w, param.scaleFactor);
            c.Next();
        }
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
