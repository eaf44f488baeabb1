// One calibration batch through the operator-side IFMR functor of either device tag, as an
// operator kernel makes the call: the batch on the tag's side, the data and error scratch on
// the device, every factor field starting at a sentinel.
#ifndef VEXO_TESTS_OPERATOR_IFMR_CALL_H
#define VEXO_TESTS_OPERATOR_IFMR_CALL_H

#include <vector>

#include "ifmr_kernel.h"
#include "sim_device_test.h"

// The status and every factor field the functor may write. The "device" fields are device
// memory for the GPU tag and host memory for the CPU tag.
struct OperatorIfmrFactors {
    int status;
    float hostScale;
    int hostOffset;
    float devScale;
    int devOffset;
};

inline OperatorIfmrFactors CallOperatorIfmr(const std::vector<float>& data, const vexo_tf::IfmrParam& param,
    bool gpu, float scaleSentinel, int offsetSentinel)
{
    OperatorIfmrFactors f{0, scaleSentinel, offsetSentinel, scaleSentinel, offsetSentinel};
    Dev<float> batch(data);
    Dev<float> dataDev(data.size());
    Dev<float> errorDev(data.size());
    Dev<float> scaleDev(std::vector<float>{scaleSentinel});
    Dev<int> offsetDev(std::vector<int>{offsetSentinel});
    VexoTfOp::DataQuantParam<float> quant;
    quant.scaleDev = gpu ? scaleDev.p : &f.devScale;
    quant.offsetDev = gpu ? offsetDev.p : &f.devOffset;
    quant.scaleHost = &f.hostScale;
    quant.offsetHost = &f.hostOffset;
    quant.dataDev = dataDev.p;
    quant.errorDev = errorDev.p;
    VexoTfOp::InputParam<float> input;
    input.count = static_cast<int>(data.size());
    input.data = gpu ? batch.p : data.data();
    int batchCount = 0;
    int batchNum = 1;
    if (gpu) {
        f.status = VexoTfOp::QuantIfmrFunctor<util::GpuDevice, float>()(param, batchCount, batchNum, input, quant);
        f.devScale = scaleDev.Host()[0];
        f.devOffset = offsetDev.Host()[0];
    } else {
        f.status =
            VexoTfOp::QuantIfmrFunctor<util::ThreadPoolDevice, float>()(param, batchCount, batchNum, input, quant);
    }
    return f;
}

#endif  // VEXO_TESTS_OPERATOR_IFMR_CALL_H
