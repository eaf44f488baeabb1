// HFMG on one 32x256x56x56 float activation batch (25.7M values) with 2048 bins: the merge
// into a fresh histogram, the merge of a second batch that widens the range, the search,
// and a merge and search together. peak_extra_MiB is the highest heap use above what was live before the call,
// counted by replacing the global allocation functions.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "hfmg.h"
#include "peak_memory.h"

namespace {

constexpr unsigned kLength = 32u * 256u * 56u * 56u;
constexpr int kBins = 2048;

// The first batch is the one bench/peers.py hands to the other libraries.
std::vector<float>& Batch(int which)
{
    static std::vector<float> batches[2] = {PortableNormalData<float>(kLength, 5, 0.2, 1.0),
        PortableNormalData<float>(kLength, 6, 0.0, 1.5)};
    return batches[which];
}

void BM_HfmgMergeFirstBatch(benchmark::State& state)
{
    std::vector<float>& data = Batch(0);
    const VexoCommon::InputData<float> batch{kLength, data.data()};
    long long extra = 0;
    for (auto _ : state) {
        std::vector<VexoCommon::DataBin<float>> bins;
        const long long mark = peak_memory::Mark();
        const int ret = VexoCommon::HfmgMerge(kBins, bins, batch);
        extra = std::max(extra, peak_memory::ExtraSince(mark));
        benchmark::DoNotOptimize(ret);
    }
    state.counters["peak_extra_MiB"] = static_cast<double>(extra) / (1024.0 * 1024.0);
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

void BM_HfmgMergeSecondBatch(benchmark::State& state)
{
    std::vector<VexoCommon::DataBin<float>> first;
    const VexoCommon::InputData<float> one{kLength, Batch(0).data()};
    const VexoCommon::InputData<float> two{kLength, Batch(1).data()};
    VexoCommon::HfmgMerge(kBins, first, one);
    long long extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<VexoCommon::DataBin<float>> bins = first;
        state.ResumeTiming();
        const long long mark = peak_memory::Mark();
        const int ret = VexoCommon::HfmgMerge(kBins, bins, two);
        extra = std::max(extra, peak_memory::ExtraSince(mark));
        benchmark::DoNotOptimize(ret);
    }
    state.counters["peak_extra_MiB"] = static_cast<double>(extra) / (1024.0 * 1024.0);
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

void BM_HfmgCompute(benchmark::State& state)
{
    std::vector<VexoCommon::DataBin<float>> bins;
    const VexoCommon::InputData<float> one{kLength, Batch(0).data()};
    VexoCommon::HfmgMerge(kBins, bins, one);
    const VexoCommon::HfmgAlgoParam param{8, state.range(0) != 0, kBins};
    float scale = 0.0f;
    int offset = 0;
    long long extra = 0;
    for (auto _ : state) {
        const long long mark = peak_memory::Mark();
        const int ret = VexoCommon::HfmgCompute(bins, scale, offset, param);
        extra = std::max(extra, peak_memory::ExtraSince(mark));
        benchmark::DoNotOptimize(ret);
    }
    std::vector<std::pair<unsigned, unsigned>> ranges;
    VexoCommon::HfmgGetSearchRange(bins, ranges);
    state.counters["candidates"] = static_cast<double>(ranges.size());
    state.counters["input_mean"] = InputMean(Batch(0));
    state.counters["peak_extra_MiB"] = static_cast<double>(extra) / (1024.0 * 1024.0);
}

// What a calibration of one batch costs: a fresh histogram, then the search.
void BM_HfmgMergeAndCompute(benchmark::State& state)
{
    const VexoCommon::InputData<float> one{kLength, Batch(0).data()};
    const VexoCommon::HfmgAlgoParam param{8, state.range(0) != 0, kBins};
    float scale = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        std::vector<VexoCommon::DataBin<float>> bins;
        int ret = VexoCommon::HfmgMerge(kBins, bins, one);
        ret |= VexoCommon::HfmgCompute(bins, scale, offset, param);
        benchmark::DoNotOptimize(ret);
    }
    state.counters["input_mean"] = InputMean(Batch(0));
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}

}  // namespace

BENCHMARK(BM_HfmgMergeFirstBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HfmgMergeSecondBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HfmgCompute)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HfmgMergeAndCompute)->ArgName("withOffset")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
