// ARQ per-channel calibration plus fake quantization of a 4096x4096 weight, with a plain
// copy of the same tensor as the measure of the machine's memory bandwidth.
#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "arq.h"

namespace {

constexpr unsigned kChannels = 4096;
constexpr unsigned kLength = 4096u * 4096u;

template <typename T>
const std::vector<T>& Weights()
{
    static const std::vector<T> w = [] {
        const std::vector<float> f = PortableNormalData<float>(kLength, 7, 0.0, 0.05);
        return std::vector<T>(f.begin(), f.end());
    }();
    return w;
}

// The front end's call: check, calibrate and fake-quantize in place. Each iteration starts
// from the original weight, restored untimed.
template <typename T>
void BM_ArqCoCiKhKw(benchmark::State& state)
{
    const bool withOffset = state.range(0) != 0;
    std::vector<T> data = Weights<T>();
    std::vector<float> scale(kChannels);
    std::vector<int> offset(kChannels);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(Weights<T>().begin(), Weights<T>().end(), data.begin());
        state.ResumeTiming();
        int ret = VexoCommon::ArqQuant(data.data(), kLength, {8, true, withOffset}, {kChannels, scale.data()},
            {kChannels, offset.data()});
        benchmark::DoNotOptimize(ret);
    }
    // Two passes: one reads the weight, one reads and writes it.
    state.SetBytesProcessed(int64_t(state.iterations()) * kLength * sizeof(T) * 3);
}

// The weight functors' road: calibrate the interleaved layout, then fake-quantize it into
// a second tensor.
template <typename T>
void BM_ArqKhKwCiCo(benchmark::State& state)
{
    const bool withOffset = state.range(0) != 0;
    const VexoCommon::ArqParam param{8, true, withOffset};
    const std::vector<T>& src = Weights<T>();
    std::vector<T> dst(kLength);
    std::vector<float> scale(kChannels);
    std::vector<int> offset(kChannels);
    const util::FloatData s{kChannels, scale.data()};
    const util::IntData o{kChannels, offset.data()};
    for (auto _ : state) {
        int ret = VexoCommon::WtsArqCalibrationCpuKernel(src.data(), kLength, param, s, o, util::KH_KW_CI_CO);
        VexoCommon::ArqClipAndQuantKhKwCiCo(src.data(), dst.data(), kLength, 8, s, o);
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kLength * sizeof(T) * 3);
}

// The bandwidth yardstick: a parallel copy of the float weight (one read, one write).
void BM_CopyBandwidth(benchmark::State& state)
{
    const std::vector<float>& src = Weights<float>();
    std::vector<float> dst(kLength);
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (long long i = 0; i < static_cast<long long>(kLength); ++i) {
            dst[static_cast<size_t>(i)] = src[static_cast<size_t>(i)];
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kLength * sizeof(float) * 2);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_ArqCoCiKhKw, float)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ArqCoCiKhKw, double)->ArgName("withOffset")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ArqKhKwCiCo, float)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ArqKhKwCiCo, double)->ArgName("withOffset")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();
