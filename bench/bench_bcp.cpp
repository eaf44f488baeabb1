// BCP masks for a 512x512x3x3 weight, pruning its output channels (contiguous runs of 4608)
// and its input channels (runs of 9, every output channel repeating the axis).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "bcp.h"

namespace {

constexpr int kChannels = 512;
constexpr int kCount = 512 * 512 * 3 * 3;

void BM_ComputeRemainOut(benchmark::State& state)
{
    const int innerJump = static_cast<int>(state.range(0));
    static const std::vector<float> weights = NormalData<float>(kCount, 9, 0.0f, 0.05f);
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

}  // namespace

BENCHMARK(BM_ComputeRemainOut)->ArgName("innerJump")->Arg(4608)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();
