// NUQ calibration of a 512x512x3x3 float weight, and the weighted k-means alone on
// 2.4M grid values.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "kmeans.h"
#include "nuq.h"

namespace {

constexpr unsigned kChannels = 512;
constexpr unsigned kLength = 512u * 512u * 3u * 3u;
constexpr size_t kKmeansValues = 2400000;

const std::vector<float>& Weights()
{
    static const std::vector<float> w = NormalData<float>(kLength, 7, 0.0f, 0.05f);
    return w;
}

// Unrounded grid values with one weight per 4800-element channel, as NUQ hands them over.
const std::vector<float>& GridValues()
{
    static const std::vector<float> g = [] {
        std::vector<float> v(kKmeansValues);
        std::mt19937 rng(9);
        std::normal_distribution<double> dist(0.0, 35.0);
        for (float& x : v) {
            x = static_cast<float>(std::min(127.0, std::max(-128.0, dist(rng))));
        }
        return v;
    }();
    return g;
}

void BM_NuqKernel(benchmark::State& state)
{
    const VexoCommon::NuqParam param{16, state.range(0) != 0, 1};
    std::vector<float> data(kLength);
    std::vector<float> scale(kChannels);
    std::vector<int> offset(kChannels);
    for (auto _ : state) {
        state.PauseTiming();
        data = Weights();
        state.ResumeTiming();
        int ret = VexoCommon::NuqQuant(data.data(), kLength, param, {kChannels, scale.data()},
            {kChannels, offset.data()});
        benchmark::DoNotOptimize(ret);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

void BM_Kmeans(benchmark::State& state)
{
    const unsigned k = static_cast<unsigned>(state.range(0));
    std::vector<double> weights(kKmeansValues);
    for (size_t i = 0; i < kKmeansValues; ++i) {
        weights[i] = (1.0 + static_cast<double>(i / 4800 % 7)) / 1.0e6;
    }
    std::vector<float> values(kKmeansValues);
    std::vector<float> clusters(k);
    for (auto _ : state) {
        state.PauseTiming();
        values = GridValues();
        state.ResumeTiming();
        VexoCommon::Kmeans(values, k, weights, clusters);
        benchmark::DoNotOptimize(clusters.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKmeansValues);
}

}  // namespace

BENCHMARK(BM_NuqKernel)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Kmeans)->ArgName("k")->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
