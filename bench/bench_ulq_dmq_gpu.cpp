// ULQ forward and gradient steps on 2^22 activations, and DMQ balance factors of a
// 4096-channel layer (4096 activations and 4096 weights per channel), each on the simulated
// device and on the CPU. The device figures measure the host simulation (kernels as OpenMP
// loops, the tree sum's barriers as fiber switches), not a GPU.
#include <cmath>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "dmq_balance.h"
#include "dmq_balance_cuda.h"
#include "ulq.h"
#include "ulq_cuda.h"
#include "vexo_cuda.h"

namespace {

// There are 2^22 = 4,194,304 activations for the ULQ cases.
constexpr int kValues = 1 << 22;
constexpr unsigned kChannels = 4096;
// The layer has 4096 channels of 4096 values, 16,777,216 in all, which still fits in unsigned.
constexpr unsigned kLayer = kChannels * 4096u;
const char* const kLabel = "simulated device: measures the simulation, not a GPU";

// 8 bits over [-1.5, 2.5].
constexpr float kClipMax = 2.5f;
// A clip width of 4 over 255 steps gives a scale of 4/255, about 0.0157, which both the device and
// CPU cases use.
constexpr float kClipMin = -1.5f;

const std::vector<float>& Activations()
{
    static const std::vector<float> v = NormalData<float>(kValues, 3, 0.3f, 1.2f);
    return v;
}

// A seed different from the activations' keeps the gradients from tracking them.
const std::vector<float>& Gradients()
{
    static const std::vector<float> v = NormalData<float>(kValues, 4, 0.0f, 1.0f);
    return v;
}

// Owns a device copy of a host vector, made at construction and freed in the destructor; it is not
// copyable, so each buffer is freed once.
template <typename T>
struct DeviceArray {
    explicit DeviceArray(const std::vector<T>& h)
    {
        cudaMalloc(reinterpret_cast<void**>(&p), h.size() * sizeof(T));
        cudaMemcpy(p, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice);
    }
    ~DeviceArray() { cudaFree(p); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    T* p = nullptr;
};

void BM_ActQuantForwardGpu(benchmark::State& state)
{
    DeviceArray<float> in(Activations());
    // Braces are used, not parentheses, because with parentheses this line would declare a
    // function instead of an object.
    DeviceArray<float> out{std::vector<float>(kValues)};
    // The clip bounds are passed as one-element device arrays rather than as host values.
    DeviceArray<float> clipMax(std::vector<float>{kClipMax});
    DeviceArray<float> clipMin(std::vector<float>{kClipMin});
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VexoCommon::ActQuantForwardGpu(kValues, in.p, out.p, clipMax.p, clipMin.p, false, 8));
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    state.SetLabel(kLabel);
}
BENCHMARK(BM_ActQuantForwardGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU twin with the scale and offset the device derives from the same clip range.
void BM_UlqCpu(benchmark::State& state)
{
    std::vector<float> out(kValues);
    // Worked example: s = 4 / 255 ≈ 0.015686, and o = round(-1.5 / s) = round(-95.625) = -96.
    float s = static_cast<float>(static_cast<double>(kClipMax - kClipMin) / 255.0);
    int o = static_cast<int>(std::round(kClipMin / s));
    for (auto _ : state) {
        // One scale and one offset, each wrapped with a count of 1, quantize all 2^22 values.
        VexoCommon::Ulq(Activations().data(), out.data(), kValues, util::FloatData{1, &s}, util::IntData{1, &o}, 8);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_UlqCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UlqDiffGpu(benchmark::State& state)
{
    DeviceArray<float> x(Activations());
    DeviceArray<float> grad(Gradients());
    DeviceArray<float> buf{std::vector<float>(kValues)};
    DeviceArray<float> clipMax(std::vector<float>{kClipMax});
    DeviceArray<float> clipMin(std::vector<float>{kClipMin});
    float gMax = 0.0f;
    float gMin = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VexoCommon::UlqDiffGpu(kValues, x.p, buf.p, grad.p, clipMax.p, clipMin.p, gMax, gMin, 8));
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    state.SetLabel(kLabel);
}
BENCHMARK(BM_UlqDiffGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UlqDiffCpu(benchmark::State& state)
{
    const float s = static_cast<float>(static_cast<double>(kClipMax - kClipMin) / 255.0);
    const float o = std::round(kClipMin / s);
    // With o = -96, the first two entries are s * (o + 255) ≈ 2.4941 and s * o ≈ -1.5059, the top
    // and bottom of the 256-level grid, followed by the raw clip bounds.
    const std::vector<float> clip = {static_cast<float>(static_cast<double>(s) * (256.0 + o - 1.0)), s * o, kClipMax,
        kClipMin};
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoCommon::UlqDiff(Activations().data(), Gradients().data(), kValues, clip));
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_UlqDiffCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

// A layer with one channel in 64 of zero activations, so that the repair runs too.
struct Layer {
    std::vector<float> act = NormalData<float>(kLayer, 5, 0.0f, 1.0f);
    std::vector<float> wts = NormalData<float>(kLayer, 6, 0.0f, 0.05f);
    Layer()
    {
        // Channels 0, 64, ..., 4032 are zeroed: 64 channels, each a contiguous run of 4096 values
        // starting at c * 4096.
        for (unsigned c = 0; c < kChannels; c += 64) {
            for (unsigned i = 0; i < kLayer / kChannels; ++i) {
                act[c * (kLayer / kChannels) + i] = 0.0f;
            }
        }
    }
};

const Layer& TheLayer()
{
    // The layer is built once, with its zeroed channels, and shared by the device and CPU cases.
    static const Layer l;
    return l;
}

void BM_DMQBalanceGpu(benchmark::State& state)
{
    DeviceArray<float> act(TheLayer().act);
    DeviceArray<float> wts(TheLayer().wts);
    // This buffer receives one factor per channel.
    DeviceArray<float> factors{std::vector<float>(kChannels)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VexoCommon::DMQBalanceGpu({kLayer, act.p}, {kLayer, wts.p}, 0.5f, kChannels, factors.p));
    }
    // Both tensors count, giving 2 * 16,777,216 values per iteration.
    state.SetItemsProcessed(state.iterations() * 2 * static_cast<long long>(kLayer));
    state.SetLabel(kLabel);
}
BENCHMARK(BM_DMQBalanceGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DMQBalanceCpu(benchmark::State& state)
{
    // Copies made before timing give the call non-const pointers without touching the shared
    // layer.
    std::vector<float> act = TheLayer().act;
    std::vector<float> wts = TheLayer().wts;
    std::vector<float> factors(kChannels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VexoCommon::DMQBalance({kLayer, act.data()}, {kLayer, wts.data()}, 0.5f, kChannels, factors.data()));
    }
    state.SetItemsProcessed(state.iterations() * 2 * static_cast<long long>(kLayer));
}
BENCHMARK(BM_DMQBalanceCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
