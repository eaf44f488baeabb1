// GPU IFMR and HFMG on the simulated device over one 32x256x56x56 activation batch. These
// figures measure the host simulation of the device (kernels as OpenMP loops, Thrust on
// its OpenMP backend), not a GPU.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "hfmg_cuda.h"
#include "ifmr_cuda.h"
#include "vexo_cuda.h"

namespace {

constexpr unsigned kLength = 32u * 256u * 56u * 56u;
constexpr int kBins = 2048;
const char* const kLabel = "simulated device: measures the simulation, not a GPU";

const std::vector<float>& Activations()
{
    static const std::vector<float> a = [] {
        std::vector<float> v(kLength);
        std::mt19937 rng(11);
        std::normal_distribution<float> dist(0.4f, 1.2f);
        for (float& x : v) {
            const float y = dist(rng);
            x = y > 0 ? y : 0.1f * y;
        }
        return v;
    }();
    return a;
}

struct DeviceCopy {
    DeviceCopy()
    {
        cudaMalloc(reinterpret_cast<void**>(&data), kLength * sizeof(float));
        cudaMemcpy(data, Activations().data(), kLength * sizeof(float), cudaMemcpyHostToDevice);
    }
    ~DeviceCopy() { cudaFree(data); }
    float* data = nullptr;
};

// The whole calibration of host data: copy in, percentiles, 60 candidates, factors.
void BM_IfmrQuantGpu(benchmark::State& state)
{
    DeviceCopy dev;
    std::vector<float> host = Activations();
    const VexoCommon::IfmrParam param{0, 8, true, 0.7f, 1.3f, 0.01f, 0.999999f, 0.999999f};
    float scale = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        int ret = VexoCommon::IfmrQuantGpu(dev.data, host.data(), kLength, param, {1, &scale}, {1, &offset});
        benchmark::DoNotOptimize(ret);
    }
    state.SetItemsProcessed(state.iterations() * kLength);
    state.SetLabel(kLabel);
}
BENCHMARK(BM_IfmrQuantGpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One candidate of the search: error array, error kernel and device reduction.
void BM_IfmrCandidateGpu(benchmark::State& state)
{
    DeviceCopy dev;
    for (auto _ : state) {
        float error = 0.0f;
        int ret = MultiLevel<float>(dev.data, {0, 8, true, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f}, -0.5f, 4.0f,
            util::ClipInfo{0, 8}, kLength, error);
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(error);
    }
    state.SetItemsProcessed(state.iterations() * kLength);
    state.SetLabel(kLabel);
}
BENCHMARK(BM_IfmrCandidateGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

// A later batch merged into a histogram: range, counting kernel, re-binning.
void BM_HfmgMergeCuda(benchmark::State& state)
{
    DeviceCopy dev;
    int* counts = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&counts), kBins * sizeof(int));
    VexoCommon::InputData<float> batch{kLength, dev.data};
    std::vector<VexoCommon::DataBin<float>> first;
    VexoCommon::HfmgMergeCuda(counts, kBins, first, batch);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<VexoCommon::DataBin<float>> bins = first;
        state.ResumeTiming();
        int ret = VexoCommon::HfmgMergeCuda(counts, kBins, bins, batch);
        benchmark::DoNotOptimize(ret);
    }
    cudaFree(counts);
    state.SetItemsProcessed(state.iterations() * kLength);
    state.SetLabel(kLabel);
}
BENCHMARK(BM_HfmgMergeCuda)->Unit(benchmark::kMillisecond)->UseRealTime();

// The search over the 2048-bin histogram of that batch: one loss kernel and reduction per
// candidate range.
void BM_HfmgComputeCuda(benchmark::State& state)
{
    DeviceCopy dev;
    int* counts = nullptr;
    float* losses = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&counts), kBins * sizeof(int));
    cudaMalloc(reinterpret_cast<void**>(&losses), kBins * sizeof(float));
    VexoCommon::InputData<float> batch{kLength, dev.data};
    std::vector<VexoCommon::DataBin<float>> bins;
    VexoCommon::HfmgMergeCuda(counts, kBins, bins, batch);
    VexoCommon::HfmgAlgoParam param{8, true, kBins};
    float scale = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        int ret = VexoCommon::HfmgComputeCuda(util::IntData{kBins, counts}, util::FloatData{kBins, losses}, bins,
            scale, offset, param);
        benchmark::DoNotOptimize(ret);
    }
    cudaFree(counts);
    cudaFree(losses);
    state.SetLabel(kLabel);
}
BENCHMARK(BM_HfmgComputeCuda)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
