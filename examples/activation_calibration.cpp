// The operator-kernel side of the main road: an activation tensor is calibrated batch by
// batch through the IFMR and HFMG functors, on the CPU and on the GPU (the simulated
// device in the default build), and each result is stored in a record file.
//
//   activation_calibration <record file>
#include <cuda_runtime.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "hfmg_kernel.h"
#include "ifmr_kernel.h"
#include "record_writer.h"

namespace {

// Number of batches. It is also the batchNum given to each functor, and it sizes dev.data and
// dev.errors at kBatches times kBatchElements.
constexpr int kBatches = 4;
// 8 * 16 * 16 * 16 = 32768 floats, that is 131072 bytes per batch.
constexpr int kBatchElements = 8 * 16 * 16 * 16;  // one N x C x H x W activation batch
// Sizes the device count and loss buffers and is the bin count passed in HfmgParam.
constexpr int kBins = 2048;

// What a convolution followed by a leaky ReLU might emit: mostly small, a long right tail.
std::vector<float> ActivationBatch(unsigned seed)
{
    // A fixed seed per batch makes every run produce the same data; main passes seeds 100 to 103.
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.4f, 1.2f);
    std::vector<float> batch(kBatchElements);
    for (float& x : batch) {
        const float v = dist(rng);
        // Negative samples are scaled by 0.1 and positive ones kept. For example, -2.0 becomes
        // -0.2 and 1.5 stays 1.5.
        x = v > 0 ? v : 0.1f * v;
    }
    return batch;
}

// Device buffers an operator kernel owns across calls.
struct DeviceBuffers {
    float* batch = nullptr;
    float* scale = nullptr;
    int* offset = nullptr;
    float* data = nullptr;
    float* errors = nullptr;
    int* counts = nullptr;
    float* losses = nullptr;
    bool ok = true;
    DeviceBuffers()
    {
        // all = 4 * 32768 = 131072 elements, enough for data and errors to hold every batch at
        // once.
        const size_t all = static_cast<size_t>(kBatches) * kBatchElements;
        // The && chain stops at the first failed allocation, leaving the later pointers nullptr
        // and ok false. The destructor still frees whatever was allocated.
        ok = cudaMalloc(reinterpret_cast<void**>(&batch), kBatchElements * sizeof(float)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&scale), sizeof(float)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&offset), sizeof(int)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&data), all * sizeof(float)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&errors), all * sizeof(float)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&counts), kBins * sizeof(int)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&losses), kBins * sizeof(float)) == cudaSuccess;
    }
    ~DeviceBuffers()
    {
        // Frees all seven pointers, including those left nullptr by a failed constructor; cudaFree
        // on a null pointer does nothing.
        for (void* p : {static_cast<void*>(batch), static_cast<void*>(scale), static_cast<void*>(offset),
                 static_cast<void*>(data), static_cast<void*>(errors), static_cast<void*>(counts),
                 static_cast<void*>(losses)}) {
            (void)cudaFree(p);
        }
    }
};

// Host-side result, filled through the functors' host scale and offset pointers.
struct Result {
    float scale = 0.0f;
    int offset = 0;
};

template <typename Device>
int CalibrateIfmr(const std::vector<std::vector<float>>& batches, DeviceBuffers& dev, Result& result)
{
    // Decides whether the scale and offset slots point at device memory or at local host
    // variables, and whether each batch is copied to the device first.
    constexpr bool onGpu = std::is_same<Device, util::GpuDevice>::value;
    const vexo_tf::IfmrParam param{0, 8, true, 0.7f, 1.3f, 0.01f, 0.999999f, 0.999999f};
    float cpuScale = 0.0f;
    int cpuOffset = 0;
    VexoTfOp::DataQuantParam<float> quant;
    // On the CPU tag these slots point at locals that outlive the whole batch loop.
    quant.scaleDev = onGpu ? dev.scale : &cpuScale;
    quant.offsetDev = onGpu ? dev.offset : &cpuOffset;
    // Points at the caller's Result, which main reads after the call returns.
    quant.scaleHost = &result.scale;
    quant.offsetHost = &result.offset;
    quant.dataDev = dev.data;
    quant.errorDev = dev.errors;
    VexoTfOp::InputParam<float> input;
    int batchCount = 0;
    // The same batchCount and batchNum objects are passed on every call of the loop.
    int batchNum = kBatches;
    for (const std::vector<float>& batch : batches) {
        input.count = kBatchElements;
        // On the CPU tag the functor reads the host vector directly; on the GPU tag this is
        // replaced by dev.batch after the copy.
        input.data = batch.data();
        if (onGpu) {
            // dev.batch holds a single batch, so each copy overwrites the previous one; a failed
            // copy returns 1.
            if (cudaMemcpy(dev.batch, batch.data(), kBatchElements * sizeof(float), cudaMemcpyHostToDevice) !=
                cudaSuccess) {
                return 1;
            }
            input.data = dev.batch;
        }
        const int ret = VexoTfOp::QuantIfmrFunctor<Device, float>()(param, batchCount, batchNum, input, quant);
        // The first nonzero status ends the loop and is returned unchanged.
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

template <typename Device>
int CalibrateHfmg(const std::vector<std::vector<float>>& batches, DeviceBuffers& dev, Result& result)
{
    constexpr bool onGpu = std::is_same<Device, util::GpuDevice>::value;
    VexoTfOp::HfmgParam param{8, true, kBins};
    float cpuScale = 0.0f;
    int cpuOffset = 0;
    // Initialized positionally: the two device-side slots, then the Result fields, then the
    // kBins-sized count and loss buffers.
    VexoTfOp::HfmgDataQuantParam<float> quant{onGpu ? dev.scale : &cpuScale, onGpu ? dev.offset : &cpuOffset,
        &result.scale, &result.offset, dev.counts, dev.losses};
    // A single histogram object is passed to every batch's call.
    std::vector<VexoCommon::DataBin<float>> histogram;
    int batchCount = 0;
    int batchNum = kBatches;
    std::vector<float> host;
    for (const std::vector<float>& batch : batches) {
        // host is a mutable copy of the batch, and it is what input points at on the CPU tag.
        host = batch;
        VexoCommon::InputData<float> input{kBatchElements, host.data()};
        if (onGpu) {
            if (cudaMemcpy(dev.batch, batch.data(), kBatchElements * sizeof(float), cudaMemcpyHostToDevice) !=
                cudaSuccess) {
                return 1;
            }
            input.data = dev.batch;
        }
        const int ret = VexoTfOp::QuantHfmgFunctor<Device, float>()(histogram, param, batchCount, batchNum, input,
            quant);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string recordFile = argc > 1 ? argv[1] : "activation_record.txt";
    // Each run starts from an empty file, so the dump at the end shows only this run's records.
    std::ofstream(recordFile, std::ios::trunc).close();  // the writers update an existing file

    std::vector<std::vector<float>> batches;
    for (int b = 0; b < kBatches; ++b) {
        batches.push_back(ActivationBatch(100u + static_cast<unsigned>(b)));
    }
    // One set of buffers serves all four runs in turn.
    DeviceBuffers dev;
    if (!dev.ok) {
        std::fprintf(stderr, "no device memory for the example\n");
        return 1;
    }
    struct Run {
        const char* layer;
        const char* how;
        // All four template instances share this signature, so one table can hold them.
        int (*calibrate)(const std::vector<std::vector<float>>&, DeviceBuffers&, Result&);
    };
    const Run runs[] = {
        {"conv1.ifmr_cpu", "IFMR, CPU tag", CalibrateIfmr<util::ThreadPoolDevice>},
        {"conv1.ifmr_gpu", "IFMR, GPU tag", CalibrateIfmr<util::GpuDevice>},
        {"conv1.hfmg_cpu", "HFMG, CPU tag", CalibrateHfmg<util::ThreadPoolDevice>},
        {"conv1.hfmg_gpu", "HFMG, GPU tag", CalibrateHfmg<util::GpuDevice>},
    };
    for (const Run& run : runs) {
        // A fresh Result per run keeps values from leaking between runs.
        Result result;
        int ret = run.calibrate(batches, dev, result);
        if (ret == 0) {
            // A record is written only after a successful calibration; a write failure is reported
            // the same way as a calibration failure.
            ret = VexoTfOp::WriteDataToRecordFile(&result.scale, &result.offset, run.layer, recordFile, "INT8");
        }
        if (ret != 0) {
            std::fprintf(stderr, "%s failed with status %d\n", run.how, ret);
            return 1;
        }
        std::printf("%-14s %d batches of %d: scale %.9g, offset %d\n", run.how, kBatches, kBatchElements,
            static_cast<double>(result.scale), result.offset);
    }
    std::printf("--- %s\n", recordFile.c_str());
    std::ifstream in(recordFile);
    // Prints the whole record file as written by the four runs.
    std::cout << in.rdbuf();
    return 0;
}
