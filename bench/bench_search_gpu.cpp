// GPU SearchN on the simulated device at the sizes of real layers. These
// figures measure the host simulation of the device (kernels as OpenMP loops over blocks,
// barriers as fiber switches, Thrust on its OpenMP backend), not a GPU.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "search_n_cuda.h"
#include "vexo_cuda.h"

namespace {

const char* const kLabel = "simulated device: measures the simulation, not a GPU";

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

}  // namespace
