// Standalone functors of libvexo_quant on the simulated device at the sizes of real layers.
// These figures measure the host simulation of the device, not a GPU.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "vexo_cuda.h"
#include "vexo_standalone/ulq_kernel.h"

namespace {

const char* const kLabel = "simulated device: measures the simulation, not a GPU";

// Owns one device buffer of n floats, filled at construction from a host vector; copying is
// deleted, so the destructor frees each buffer exactly once.
struct DeviceFloats {
    explicit DeviceFloats(size_t count, float fill = 0.0f) : n(count)
    {
        std::vector<float> host(n, fill);
        std::mt19937 rng(5);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        // A zero fill is replaced by normal values from seed 5, while any other fill value is
        // copied unchanged.
        if (fill == 0.0f) {
            for (float& x : host) {
                x = dist(rng);
            }
        }
        cudaMalloc(reinterpret_cast<void**>(&p), n * sizeof(float));
        cudaMemcpy(p, host.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    }
    ~DeviceFloats() { cudaFree(p); }
    DeviceFloats(const DeviceFloats&) = delete;
    DeviceFloats& operator=(const DeviceFloats&) = delete;
    float* p = nullptr;
    size_t n;
};

// A 4096x4096 weight, range(0) channels (1: per tensor, one thread for the whole tensor).
void BM_StandaloneArq(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int n = 4096 * 4096;
    DeviceFloats in(n);
    DeviceFloats out(n);
    // The per-channel buffers hold range(0) entries: 4096 for the per-channel case, or 1 for the
    // whole tensor.
    DeviceFloats maxBuf(channels);
    DeviceFloats minBuf(channels);
    DeviceFloats scale(channels);
    int* offset = nullptr;
    // The offset buffer is raw device memory outside DeviceFloats, so it is freed by hand after
    // the loop.
    cudaMalloc(reinterpret_cast<void**>(&offset), channels * sizeof(int));
    ArqQuantFunctor<util::GpuDevice, float> arq;
    for (auto _ : state) {
        WeightQuantParam p{scale.p, offset, channels, 8, -1};
        benchmark::DoNotOptimize(arq(n, in.p, out.p, maxBuf.p, minBuf.p, p));
    }
    cudaFree(offset);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    state.SetLabel(kLabel);
}
// The per-channel case is registered first, then the per-tensor case.
BENCHMARK(BM_StandaloneArq)->Arg(4096)->Arg(1)->Unit(benchmark::kMillisecond);

// A 32x256x56x56 activation batch, per-channel factors along axis 1.
void BM_StandaloneFakeQuant(benchmark::State& state)
{
    const std::vector<int> shape{32, 256, 56, 56};
    // The count is 32 * 256 * 56 * 56 = 25,690,112 values, and shape and n must agree.
    const size_t n = 32ull * 256 * 56 * 56;
    DeviceFloats data(n);
    DeviceFloats scale(256, 0.05f);
    int* offset = nullptr;
    // There is one zeroed offset against 256 scales: the factors below pair 256 scales with a
    // single offset.
    cudaMalloc(reinterpret_cast<void**>(&offset), sizeof(int));
    cudaMemset(offset, 0, sizeof(int));
    util::QuantFactors factors{256, scale.p, 1, offset};
    FakeQuantFunctor<util::GpuDevice, float> fq;
    for (auto _ : state) {
        // Axis 1 of the NCHW shape is the one carrying the 256 per-channel scales.
        benchmark::DoNotOptimize(fq(data.p, shape, 1, 8, factors));
    }
    cudaFree(offset);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    state.SetLabel(kLabel);
}
BENCHMARK(BM_StandaloneFakeQuant)->Unit(benchmark::kMillisecond);

}  // namespace
