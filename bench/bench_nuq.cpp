// NUQ calibration of a 512x512x3x3 weight, and the weighted k-means alone on the same
// layer's rounded grid values and on the unrounded codes NUQ itself clusters.
#include <algorithm>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "arq.h"
#include "kmeans.h"
#include "nuq.h"

namespace {

constexpr unsigned kChannels = 512;
constexpr unsigned kLength = 512u * 512u * 3u * 3u;

const std::vector<float>& Weights()
{
    static const std::vector<float> w = NormalData<float>(kLength, 7, 0.0f, 0.05f);
    return w;
}

// A 512x512x3x3 normal weight rounded to the 8-bit grid, with one k-means weight per
// channel: the data bench/peers.py hands to the other libraries.
const std::vector<float>& RoundedGrid()
{
    static const std::vector<float> g = RoundedGridValues(kLength, 11);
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

// The double instance is the one the front end's NUQ runs; the float one is the
// functors'. Both on the same values.
template <typename T>
void BM_Kmeans(benchmark::State& state)
{
    const unsigned k = static_cast<unsigned>(state.range(0));
    std::vector<double> weights = ChannelWeights(kLength, kLength / kChannels);
    const std::vector<T> grid(RoundedGrid().begin(), RoundedGrid().end());
    std::vector<T> values(kLength);
    std::vector<T> clusters(k);
    for (auto _ : state) {
        state.PauseTiming();
        values = grid;
        state.ResumeTiming();
        VexoCommon::Kmeans(values, k, weights, clusters);
        benchmark::DoNotOptimize(clusters.data());
    }
    state.counters["input_mean"] = InputMean(grid);
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

// What NUQ really hands k-means: the unrounded grid positions of the weight under its
// per-channel 8-bit symmetric ARQ scales, and the channel weights of those scales, formed
// by the library's own steps as NUQ forms them (NuqParam{16, false, 1} on the 512x512x3x3
// weight PortableNormalData(seed 7, mean 0, sigma 0.05) of the instance's type).
// bench/peers.py rebuilds both with numpy.
template <typename T>
struct NuqCodes {
    std::vector<T> codes;
    std::vector<double> weights;
};

template <typename T>
const NuqCodes<T>& CodesOfNuq()
{
    static const NuqCodes<T> made = [] {
        NuqCodes<T> c;
        const std::vector<T> weight = PortableNormalData<T>(kLength, 7, 0.0, 0.05);
        std::vector<float> scale(kChannels);
        std::vector<int> offset(kChannels);
        const VexoCommon::ArqParam arq{8, true, false};
        if (VexoCommon::WtsArqCalibrationCpuKernel(weight.data(), kLength, arq, {kChannels, scale.data()},
                {kChannels, offset.data()}, util::CO_CI_KH_KW) != 0) {
            return c;
        }
        c.codes = weight;
        VexoCommon::ClipAndQuant(c.codes, {kChannels, scale.data()}, {kChannels, offset.data()}, kLength / kChannels);
        c.weights = VexoCommon::Weight(kLength, {kChannels, scale.data()}, kLength / kChannels);
        return c;
    }();
    return made;
}

template <typename T>
void BM_KmeansNuqCodes(benchmark::State& state)
{
    const unsigned k = static_cast<unsigned>(state.range(0));
    const NuqCodes<T>& made = CodesOfNuq<T>();
    if (made.codes.size() != kLength || made.weights.size() != kLength) {
        state.SkipWithError("forming NUQ's codes failed");
        return;
    }
    std::vector<double> weights = made.weights;
    std::vector<T> values(kLength);
    std::vector<T> clusters(k);
    for (auto _ : state) {
        state.PauseTiming();
        values = made.codes;
        state.ResumeTiming();
        VexoCommon::Kmeans(values, k, weights, clusters);
        benchmark::DoNotOptimize(clusters.data());
    }
    state.counters["input_mean"] = InputMean(made.codes);
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

void BM_NuqKernelDouble(benchmark::State& state)
{
    const VexoCommon::NuqParam param{16, false, 1};
    const std::vector<double> weight = PortableNormalData<double>(kLength, 7, 0.0, 0.05);
    std::vector<double> data(kLength);
    std::vector<float> scale(kChannels);
    std::vector<int> offset(kChannels);
    for (auto _ : state) {
        state.PauseTiming();
        data = weight;
        state.ResumeTiming();
        int ret = VexoCommon::NuqKernel<double>(data.data(), kLength, param, {kChannels, scale.data()},
            {kChannels, offset.data()});
        benchmark::DoNotOptimize(ret);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

}  // namespace

BENCHMARK(BM_NuqKernel)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NuqKernelDouble)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Kmeans, double)->Name("BM_Kmeans")->ArgName("k")->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Kmeans, float)->Name("BM_KmeansFloat")->ArgName("k")->Arg(16)->Arg(256)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_KmeansNuqCodes, double)->Name("BM_KmeansNuqCodes")->ArgName("k")->Arg(16)->Arg(256)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_KmeansNuqCodes, float)->Name("BM_KmeansNuqCodesFloat")->ArgName("k")->Arg(16)->Arg(256)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
