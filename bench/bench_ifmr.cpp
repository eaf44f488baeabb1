// IFMR calibration of one 32x256x56x56 float activation batch (25.7M values) over the clip
// ratios 0.7 to 1.3 by 0.01. Items are the batch's values: one iteration calibrates the
// batch once, however many candidates it scores. bench/peers.py hands the same batch to
// numpy.percentile. peak_extra_MiB is the highest heap use above what was live before the
// call, counted by replacing the global allocation functions.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "ifmr_core.h"
#include "peak_memory.h"

namespace {

constexpr unsigned kLength = 32u * 256u * 56u * 56u;

const std::vector<float>& Batch()
{
    static const std::vector<float> batch = PortableNormalData<float>(kLength, 3, 0.2, 1.0);
    return batch;
}

// Args: withOffset, percentile in millionths (999999: k = 26, a heap; 990000: k = 256902,
// radix selection).
void BM_IfmrCalibration(benchmark::State& state)
{
    std::vector<float>& data = const_cast<std::vector<float>&>(Batch());
    const float percentile = static_cast<float>(state.range(1)) / 1e6f;
    const VexoCommon::IfmrParam param{0, 8, state.range(0) != 0, 0.7f, 1.3f, 0.01f, percentile, percentile};
    float scale = 0.0f;
    int offset = 0;
    long long extra = 0;
    for (auto _ : state) {
        const long long mark = peak_memory::Mark();
        const int ret = VexoCommon::IfmrQuant(data.data(), kLength, param, {1, &scale}, {1, &offset});
        extra = std::max(extra, peak_memory::ExtraSince(mark));
        benchmark::DoNotOptimize(ret);
    }
    state.counters["peak_extra_MiB"] = static_cast<double>(extra) / (1024.0 * 1024.0);
    state.counters["scale"] = scale;
    state.counters["candidates"] = VexoCommon::IfmrCandidateCount(param);
    state.counters["input_mean"] = InputMean(data);
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

void BM_IfmrPercentile(benchmark::State& state)
{
    std::vector<float>& data = const_cast<std::vector<float>&>(Batch());
    const float percentile = static_cast<float>(state.range(0)) / 1e6f;
    VexoCommon::MaxMinValue<float> out{0, 0};
    long long extra = 0;
    for (auto _ : state) {
        const long long mark = peak_memory::Mark();
        const int ret = VexoCommon::FindMaxAndMinValueWithPercentile(data.data(), kLength, out, percentile, percentile);
        extra = std::max(extra, peak_memory::ExtraSince(mark));
        benchmark::DoNotOptimize(ret);
    }
    state.counters["peak_extra_MiB"] = static_cast<double>(extra) / (1024.0 * 1024.0);
    state.counters["input_mean"] = InputMean(data);
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

void BM_IfmrInference(benchmark::State& state)
{
    std::vector<float> data = Batch();
    float scale = 0.01f;
    int offset = 3;
    const VexoCommon::IfmrParam param{1, 8, true, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f};
    for (auto _ : state) {
        const int ret = VexoCommon::IfmrQuant(data.data(), kLength, param, {1, &scale}, {1, &offset});
        benchmark::DoNotOptimize(ret);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kLength * sizeof(float));
}

}  // namespace

BENCHMARK(BM_IfmrCalibration)
    ->ArgNames({"withOffset", "percentile_ppm"})
    ->Args({0, 999999})
    ->Args({1, 999999})
    ->Args({0, 990000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IfmrPercentile)->ArgName("percentile_ppm")->Arg(999999)->Arg(990000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IfmrInference)->Unit(benchmark::kMillisecond)->UseRealTime();
