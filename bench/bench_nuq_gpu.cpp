// NUQ of a 64x64x3x3 double weight through the front-end C functions, 16 steps and one
// refinement: on the simulated device and on the CPU. The device figures measure the host
// simulation (kernels as OpenMP loops, every barrier of the tree sums and running sums a
// fiber switch), not a GPU.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "nuq.h"
#include "nuq_cuda.h"

namespace {

constexpr unsigned kChannels = 64;
constexpr unsigned kLength = 64u * 64u * 3u * 3u;
const char* const kLabel = "simulated device: measures the simulation, not a GPU";

const std::vector<double>& Weights()
{
    static const std::vector<double> w = NormalData<double>(kLength, 11, 0.0, 0.05);
    return w;
}

template <typename F>
void RunNuq(benchmark::State& state, F&& nuq)
{
    const VexoCommon::NuqParam param{16, state.range(0) != 0, 1};
    std::vector<double> data(kLength);
    std::vector<float> scale(kChannels);
    std::vector<int> offset(kChannels);
    for (auto _ : state) {
        state.PauseTiming();
        data = Weights();
        state.ResumeTiming();
        const int ret = nuq(data.data(), kLength, param, util::FloatData{kChannels, scale.data()},
            util::IntData{kChannels, offset.data()});
        if (ret != 0) {
            state.SkipWithError("NUQ failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

void BM_NuqQuantPythonGPU(benchmark::State& state)
{
    RunNuq(state, NuqQuantPythonGPU);
    state.SetLabel(kLabel);
}

void BM_NuqQuantPython(benchmark::State& state)
{
    RunNuq(state, NuqQuantPython);
}

}  // namespace

BENCHMARK(BM_NuqQuantPythonGPU)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NuqQuantPython)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
