// GPU SearchN and BCP on the simulated device at the sizes of real layers. These
// figures measure the host simulation of the device (kernels as OpenMP loops over blocks,
// barriers as fiber switches, Thrust on its OpenMP backend), not a GPU.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bcp.h"
#include "search_n_cuda.h"
#include "vexo_cuda.h"

namespace {

const char* const kLabel = "simulated device: measures the simulation, not a GPU";

template <typename T>
struct DeviceArray {
    explicit DeviceArray(const std::vector<T>& host) : n(host.size())
    {
        cudaMalloc(reinterpret_cast<void**>(&p), n * sizeof(T));
        cudaMemcpy(p, host.data(), n * sizeof(T), cudaMemcpyHostToDevice);
    }
    ~DeviceArray() { cudaFree(p); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    T* p = nullptr;
    size_t n;
};

// range(0) channels of 4096 ints (4096 for a 4096x4096 weight).
void BM_SearchNGpu(benchmark::State& state)
{
    const size_t channels = static_cast<size_t>(state.range(0));
    std::mt19937 rng(3);
    std::normal_distribution<double> dist(0.0, 20000.0);
    std::vector<std::vector<int>> data(channels, std::vector<int>(4096));
    for (auto& row : data) {
        for (int& x : row) {
            x = static_cast<int>(dist(rng));
        }
    }
    for (auto _ : state) {
        std::vector<int> shifts;
        benchmark::DoNotOptimize(VexoCommon::SearchNGpu(data, shifts));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(channels) * 4096);
    state.SetLabel(kLabel);
}
BENCHMARK(BM_SearchNGpu)->Arg(4096)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 512x512x3x3 weight pruned along its output channels (innerJump 4608) or its input
// channels (innerJump 9, an outer extent of 512), four groups of 128.
void BM_BcpGpu(benchmark::State& state)
{
    const int innerJump = static_cast<int>(state.range(0));
    const int count = 512 * 512 * 9;
    std::vector<float> host(static_cast<size_t>(count));
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    for (float& x : host) {
        x = dist(rng);
    }
    DeviceArray<float> weights(host);
    const VexoCommon::PruneParam param{512, {}, 4, {128, 128, 128, 128}, {32, 32, 32, 32}};
    std::vector<DeviceArray<float>*> owned;
    std::vector<float*> masks;
    for (int g = 0; g < 4; ++g) {
        owned.push_back(new DeviceArray<float>(std::vector<float>(128, 0.0f)));
        masks.push_back(owned.back()->p);
    }
    owned.push_back(new DeviceArray<float>(std::vector<float>(512, 0.0f)));
    masks.push_back(owned.back()->p);
    for (auto _ : state) {
        const int ret = VexoCommon::ComputeRemainOut<util::GpuDevice, float>()({weights.p}, {count}, {innerJump}, param,
            masks);
        benchmark::DoNotOptimize(ret);
    }
    for (auto* a : owned) {
        delete a;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(count));
    state.SetLabel(kLabel);
}
BENCHMARK(BM_BcpGpu)->Arg(4608)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
