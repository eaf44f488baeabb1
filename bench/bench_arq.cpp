// ARQ per-channel calibration plus fake quantization of a 4096x4096 float weight.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "arq.h"

namespace {

constexpr unsigned kChannels = 4096;
constexpr unsigned kLength = 4096u * 4096u;

const std::vector<float>& Weights()
{
    static const std::vector<float> w = NormalData<float>(kLength, 7, 0.0f, 0.05f);
    return w;
}

void BM_ArqCoCiKhKw(benchmark::State& state)
{
    const bool withOffset = state.range(0) != 0;
    std::vector<float> data(kLength);
    std::vector<float> scale(kChannels);
    std::vector<int> offset(kChannels);
    for (auto _ : state) {
        state.PauseTiming();
        data = Weights();
        state.ResumeTiming();
        int ret = ArqQuantFloatPython(data.data(), kLength, {8, true, withOffset}, {kChannels, scale.data()},
            {kChannels, offset.data()});
        benchmark::DoNotOptimize(ret);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kLength * sizeof(float));
}

void BM_ArqKhKwCiCo(benchmark::State& state)
{
    const bool withOffset = state.range(0) != 0;
    const VexoCommon::ArqParam param{8, true, withOffset};
    const std::vector<float>& src = Weights();
    std::vector<float> dst(kLength);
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
    state.SetBytesProcessed(int64_t(state.iterations()) * kLength * sizeof(float));
}

}  // namespace

BENCHMARK(BM_ArqCoCiKhKw)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArqKhKwCiCo)->ArgName("withOffset")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
