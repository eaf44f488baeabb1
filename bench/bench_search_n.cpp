// Shift searches at real layer sizes: SearchN over a 4096x4096 int tensor with one shift per
// channel, and one SearchN v2 batch of a 32x256x56x56 activation.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "search_n.h"
#include "search_n_v2.h"

namespace {

// 4096 * 4096 = 16,777,216 ints, built once.
constexpr size_t kChannels = 4096;
constexpr size_t kPerChannel = 4096;

const std::vector<std::vector<int>>& IntWeights()
{
    // The lambda runs once on first use, with seed 3, so every iteration and run sees identical
    // data.
    static const std::vector<std::vector<int>> data = [] {
        std::vector<std::vector<int>> d(kChannels, std::vector<int>(kPerChannel));
        std::mt19937 rng(3);
        std::normal_distribution<double> dist(0.0, 20000.0);
        for (auto& row : d) {
            for (int& x : row) {
                // Normal values with sigma 20000, truncated toward zero to int.
                x = static_cast<int>(dist(rng));
            }
        }
        return d;
    }();
    return data;
}

void BM_SearchShiftBits(benchmark::State& state)
{
    const auto& data = IntWeights();
    // Reserving up front lets clear() keep the capacity, so no reallocation falls inside the timed
    // loop.
    std::vector<int> shifts;
    shifts.reserve(kChannels);
    for (auto _ : state) {
        shifts.clear();
        VexoCommon::SearchShiftBits(data, shifts);
        benchmark::DoNotOptimize(shifts.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kChannels * kPerChannel));
}

// 32x256x56x56 in NCHW, gathered into one row per channel the way the CPU functor does.
constexpr size_t kBatch = 32;
constexpr size_t kActChannels = 256;
constexpr size_t kPlane = 56 * 56;

void BM_SearchNV2Accumulate(benchmark::State& state)
{
    const bool broadcast = state.range(0) != 0;
    // Built once: 256 rows of 32 * 3136 = 100,352 floats each.
    static const std::vector<std::vector<float>> rows = [] {
        std::vector<std::vector<float>> r(kActChannels, std::vector<float>(kBatch * kPlane));
        std::mt19937 rng(5);
        std::normal_distribution<float> dist(0.0f, 4.0f);
        for (auto& row : r) {
            for (float& x : row) {
                x = dist(rng);
            }
        }
        return r;
    }();
    // Copied per benchmark instance outside the timed loop, since the call takes non-const rows.
    std::vector<std::vector<float>> data = rows;
    std::vector<float> scale(kActChannels, 0.001f);
    // With broadcast there is one shared error row, otherwise one row per channel. Each row has 16
    // entries.
    std::vector<std::vector<float>> errors(broadcast ? 1 : kActChannels, std::vector<float>(16, 0.0f));
    for (auto _ : state) {
        int ret = VexoCommon::SearchNV2AccumulateError(data, errors,
            util::FloatData{static_cast<unsigned>(kActChannels), scale.data()}, broadcast);
        benchmark::DoNotOptimize(ret);
    }
    // Items equal 32 * 256 * 3136 = 25,690,112 activations per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch * kActChannels * kPlane));
}

}  // namespace

BENCHMARK(BM_SearchShiftBits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchNV2Accumulate)->ArgName("broadcast")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
