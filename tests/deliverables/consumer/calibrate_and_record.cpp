// The operator side: activations calibrated by the IFMR functor on the CPU, then stored.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <vexo/ifmr_kernel.h>
#include <vexo/record_writer.h>

extern "C" int ArqFromC(void);

int main(int argc, char** argv)
{
    // Exactly one argument, the record file path, is required; a wrong count returns 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer_ops <record file>\n");
        return 2;
    }
    // The C-side ARQ call runs first, and a nonzero status stops the program before any
    // calibration.
    if (ArqFromC() != 0) {
        return 1;
    }
    std::vector<float> batch(4096);
    for (size_t i = 0; i < batch.size(); ++i) {
        // i % 101 cycles through 0..100, so the values run from (0 - 30) / 16 = -1.875 to (100 -
        // 30) / 16 = 4.375.
        batch[i] = static_cast<float>(static_cast<int>(i % 101) - 30) / 16.0f;
    }
    const vexo_tf::IfmrParam param{0, 8, true, 0.7f, 1.3f, 0.01f, 0.999999f, 0.999999f};
    float scaleDev = 0.0f;
    int offsetDev = 0;
    float scale = 0.0f;
    int offset = 0;
    VexoTfOp::DataQuantParam<float> quant;
    // The functor runs on the thread-pool CPU device, so the device-side pointers also point at
    // plain host variables.
    quant.scaleDev = &scaleDev;
    quant.offsetDev = &offsetDev;
    quant.scaleHost = &scale;
    quant.offsetHost = &offset;
    VexoTfOp::InputParam<float> input;
    input.count = static_cast<int>(batch.size());
    input.data = batch.data();
    int batchCount = 0;
    int batchNum = 1;
    int ret = VexoTfOp::QuantIfmrFunctor<util::ThreadPoolDevice, float>()(param, batchCount, batchNum, input, quant);
    std::printf("IFMR functor: status %d, scale %.9g, offset %d\n", ret, static_cast<double>(scale), offset);
    if (ret != 0) {
        return 1;
    }
    const std::string recordFile = argv[1];
    // Opening with trunc and closing at once empties any earlier contents before the writer is
    // called.
    std::ofstream(recordFile, std::ios::trunc).close();
    ret = VexoTfOp::WriteDataToRecordFile(&scale, &offset, "conv1", recordFile, "INT8");
    std::printf("record writer: status %d\n", ret);
    std::ifstream in(recordFile);
    // The whole record file is echoed to standard output.
    std::cout << in.rdbuf();
    return ret == 0 ? 0 : 1;
}
