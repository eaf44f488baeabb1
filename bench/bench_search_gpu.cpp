// GPU SearchN and SearchN v2 on the simulated device at the sizes of real layers. These
// figures measure the host simulation of the device (kernels as OpenMP loops over blocks,
// barriers as fiber switches, Thrust on its OpenMP backend), not a GPU.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "search_n_cuda.h"
#include "search_n_v2_cuda.h"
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

// One NCHW activation batch of range(0) images x 256 channels x 56 x 56 (32 for the full
// 32x256x56x56 batch); range(1): 0 per channel, 1 broadcast, 2 per tensor.
void BM_SearchNV2Batch(benchmark::State& state)
{
    const int images = static_cast<int>(state.range(0));
    const int channels = 256;
    const int hw = 56 * 56;
    const int length = images * channels * hw;
    std::vector<float> host(static_cast<size_t>(length));
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    for (float& x : host) {
        x = dist(rng);
    }
    DeviceArray<float> data(host);
    DeviceArray<float> scale(std::vector<float>(channels, 0.01f));
    DeviceArray<float> partials(std::vector<float>(static_cast<size_t>(util::VEXO_GET_BLOCKS(length)), 0.0f));
    const int mode = static_cast<int>(state.range(1));
    VexoCommon::NchwShapeInfo shape{length / channels, images, hw, channels};
    for (auto _ : state) {
        VexoCommon::SearchnV2InputParam<float> input{
            std::vector<std::vector<float>>(mode == 2 ? 1 : channels, std::vector<float>(16, 0.0f)), length, data.p};
        VexoCommon::SearchnV2AlgoParam<float> algo{mode == 1, partials.p, 0, scale.p, 0, channels};
        const int ret = mode == 2 ? VexoCommon::AccumulateErrorPerTensorCuda(input, algo)
                                  : VexoCommon::AccumulateErrorPerChannelNchwCuda(input, algo, shape);
        benchmark::DoNotOptimize(ret);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(length));
    state.SetLabel(kLabel);
}
BENCHMARK(BM_SearchNV2Batch)
    ->Args({32, 1})
    ->Args({32, 2})
    ->Args({32, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
