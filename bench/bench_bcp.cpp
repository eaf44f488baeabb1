// BCP masks for a 512x512x3x3 weight, pruning its output channels (contiguous runs of 4608)
// and its input channels (runs of 9, every output channel repeating the axis), four groups
// of 128, on the host and on the device. The device here is the simulated one: its figures
// measure the host simulation (kernels as OpenMP loops over blocks, Thrust on its OpenMP
// backend), not a GPU.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include <cuda_runtime.h>

#include "bcp.h"

namespace {

constexpr int kChannels = 512;
constexpr int kCount = 512 * 512 * 3 * 3;

const std::vector<float>& Weights()
{
    static const std::vector<float> w = NormalData<float>(kCount, 9, 0.0f, 0.05f);
    return w;
}

void BM_ComputeRemainOut(benchmark::State& state)
{
    const int innerJump = static_cast<int>(state.range(0));
    const std::vector<float>& weights = Weights();
    const VexoCommon::PruneParam param{kChannels, {}, 4, {128, 128, 128, 128}, {32, 32, 32, 32}};
    std::vector<std::vector<float>> masks(4, std::vector<float>(128));
    masks.emplace_back(kChannels);
    std::vector<float*> pointers;
    for (auto& m : masks) {
        pointers.push_back(m.data());
    }
    const VexoCommon::ComputeRemainOut<util::ThreadPoolDevice, float> bcp;
    for (auto _ : state) {
        int ret = bcp({weights.data()}, {kCount}, {innerJump}, param, pointers);
        benchmark::DoNotOptimize(ret);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_ComputeRemainOutGpu(benchmark::State& state)
{
    const int innerJump = static_cast<int>(state.range(0));
    float* weights = nullptr;
    cudaMalloc(&weights, kCount * sizeof(float));
    cudaMemcpy(weights, Weights().data(), kCount * sizeof(float), cudaMemcpyHostToDevice);
    // Four group masks of 128 and the whole-axis mask, one device buffer.
    float* maskMemory = nullptr;
    cudaMalloc(&maskMemory, 2 * kChannels * sizeof(float));
    const std::vector<float*> masks = {maskMemory, maskMemory + 128, maskMemory + 256, maskMemory + 384,
        maskMemory + kChannels};
    const VexoCommon::PruneParam param{kChannels, {}, 4, {128, 128, 128, 128}, {32, 32, 32, 32}};
    const VexoCommon::ComputeRemainOut<util::GpuDevice, float> bcp;
    for (auto _ : state) {
        int ret = bcp({weights}, {kCount}, {innerJump}, param, masks);
        benchmark::DoNotOptimize(ret);
    }
    cudaFree(weights);
    cudaFree(maskMemory);
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
    state.SetLabel("simulated device");
}

}  // namespace

BENCHMARK(BM_ComputeRemainOut)->ArgName("innerJump")->Arg(4608)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComputeRemainOutGpu)->ArgName("innerJump")->Arg(4608)->Arg(9)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
