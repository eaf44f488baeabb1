// One SearchN v2 batch through the functor, per channel, over 25.7M activations (a
// 32x256x56x56 and a 32x64x112x112 NCHW batch) on the CPU tag and on the simulated device.
// Device figures measure the host simulation of the device, not a GPU.
#include <climits>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "search_n_kernel.h"
#include "vexo_cuda.h"

namespace {

constexpr int kLength = 32 * 256 * 56 * 56;

const std::vector<float>& Activations()
{
    static const std::vector<float> a = NormalData<float>(kLength, 9, 0.0f, 2.0f);
    return a;
}

template <typename Device>
constexpr bool kGpu = false;
template <>
constexpr bool kGpu<util::GpuDevice> = true;

// state.range(0) channels; the plane fills the batch to 25.7M elements.
template <typename Device>
void BM_SearchNV2Batch(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int side = channels == 256 ? 56 : 112;
    std::vector<float> scales(static_cast<size_t>(channels), 0.01f);
    std::vector<int> bestHost(static_cast<size_t>(channels));
    float* data = const_cast<float*>(Activations().data());
    float* partials = nullptr;
    float* scaleDev = nullptr;
    int* bestDev = nullptr;
    const int blocks = util::VEXO_GET_BLOCKS(kLength);
    if (kGpu<Device>) {
        cudaMalloc(reinterpret_cast<void**>(&data), kLength * sizeof(float));
        cudaMemcpy(data, Activations().data(), kLength * sizeof(float), cudaMemcpyHostToDevice);
        cudaMalloc(reinterpret_cast<void**>(&partials), blocks * sizeof(float));
        cudaMalloc(reinterpret_cast<void**>(&scaleDev), channels * sizeof(float));
        cudaMalloc(reinterpret_cast<void**>(&bestDev), channels * sizeof(int));
    }
    std::vector<int> bestCpu(static_cast<size_t>(channels));
    VexoTfOp::DataParam param{{32, channels, side, side}, true, "NCHW", kGpu<Device> ? bestDev : bestCpu.data()};
    VexoTfOp::SearchnV2QuantParam<float> q{false, bestHost.data(), nullptr, partials, blocks, scaleDev, scales.data(),
        channels, channels};
    VexoCommon::SearchnV2InputParam<float> input{};
    input.length = kLength;
    input.data = data;
    int batchCount = 0;
    int batchNum = INT_MAX;  // accumulate only
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::SearchNV2Functor<Device, float>()(param, batchCount, batchNum, input, q));
    }
    if (kGpu<Device>) {
        cudaFree(data);
        cudaFree(partials);
        cudaFree(scaleDev);
        cudaFree(bestDev);
        state.SetLabel("simulated device: measures the simulation, not a GPU");
    }
    state.SetItemsProcessed(state.iterations() * kLength);
}
BENCHMARK_TEMPLATE(BM_SearchNV2Batch, util::ThreadPoolDevice)
    ->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_TEMPLATE(BM_SearchNV2Batch, util::GpuDevice)
    ->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
