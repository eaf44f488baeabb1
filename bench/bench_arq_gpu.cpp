// What the simulated device costs: ARQ on the GPU over a 4096x4096 weight, and a kernel
// that does little but meet at barriers (a 512-thread block tree sum).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "arq_cuda.h"
#include "vexo_cuda.h"

namespace {

constexpr unsigned kChannels = 4096;
constexpr unsigned kLength = 4096u * 4096u;

const std::vector<float>& Weights()
{
    static const std::vector<float> w = [] {
        std::vector<float> v(kLength);
        std::mt19937 rng(7);
        std::normal_distribution<float> dist(0.0f, 0.05f);
        for (float& x : v) {
            x = dist(rng);
        }
        return v;
    }();
    return w;
}

// Host arrays in and out: allocation, copies, calibration and fake quantization.
void BM_ArqGpuHostArrays(benchmark::State& state)
{
    // The argument picks the case: 1 runs one scale for the whole tensor, kChannels runs one scale
    // per channel, and the channel-wise flag passed below is derived from it.
    const unsigned channels = static_cast<unsigned>(state.range(0));
    std::vector<float> data(kLength);
    std::vector<float> scale(channels);
    std::vector<int> offset(channels);
    for (auto _ : state) {
        // ArqQuantGPU writes its result back into data, so each iteration first restores the
        // original weight, outside the timed region.
        state.PauseTiming();
        data = Weights();
        state.ResumeTiming();
        int ret = VexoCommon::ArqQuantGPU(data.data(), kLength, {8, channels > 1, false}, {channels, scale.data()},
            {channels, offset.data()});
        benchmark::DoNotOptimize(ret);
    }
    state.SetItemsProcessed(state.iterations() * kLength);
}
BENCHMARK(BM_ArqGpuHostArrays)->Arg(1)->Arg(kChannels)->Unit(benchmark::kMillisecond)->UseRealTime();

// Device weights: per-tensor retraining (minmax search and a 32768-block launch).
void BM_ArqGpuRetrainPerTensor(benchmark::State& state)
{
    // The device buffer is allocated once; only its contents are reset per iteration.
    float* d = nullptr;
    cudaMalloc(&d, kLength * sizeof(float));
    for (auto _ : state) {
        state.PauseTiming();
        // The retrain call rewrites d, so the weight is copied in again, untimed, before every
        // call.
        cudaMemcpy(d, Weights().data(), kLength * sizeof(float), cudaMemcpyHostToDevice);
        state.ResumeTiming();
        // Per-tensor without offset; the scale and offset holders carry length 1 and null
        // pointers.
        int ret = VexoCommon::ArqQuantRetrainGPU(d, kLength, {8, false, false}, {1, nullptr}, {1, nullptr});
        benchmark::DoNotOptimize(ret);
    }
    cudaFree(d);
    state.SetItemsProcessed(state.iterations() * kLength);
}
BENCHMARK(BM_ArqGpuRetrainPerTensor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each block loads its slice into shared memory, halves the number of active threads each step
// until s[0] holds the block's sum, and thread 0 stores it in partial[blockIdx.x]. blockDim.x must
// be a power of two no larger than 512; with 512 the loop runs h = 256, 128, ..., 1, nine
// barriers, plus the one after loading, ten in all.
__global__ void TreeSum(int n, const float* in, float* partial)
{
    __shared__ float s[512];
    const int t = static_cast<int>(threadIdx.x);
    const int i = static_cast<int>(blockIdx.x * blockDim.x) + t;
    // Threads past n load 0, so the last, partly filled block still sums only real values.
    s[t] = i < n ? in[i] : 0.0f;
    VEXO_SYNC_THREADS();
    for (int h = static_cast<int>(blockDim.x) / 2; h > 0; h /= 2) {
        if (t < h) {
            s[t] = s[t + h] + s[t];
        }
        // The barrier stays outside the if so that every thread of the block reaches it.
        VEXO_SYNC_THREADS();
    }
    if (t == 0) {
        partial[blockIdx.x] = s[0];
    }
}

// 10 barriers per block, 512 fibers each: the switching cost of the simulation.
void BM_BarrierTreeSum(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int blocks = util::VEXO_GET_BLOCKS(n);
    float* in = nullptr;
    float* partial = nullptr;
    cudaMalloc(&in, static_cast<size_t>(n) * sizeof(float));
    cudaMalloc(&partial, static_cast<size_t>(blocks) * sizeof(float));
    // Copies the first n weights, so n may not exceed kLength; the largest argument is exactly
    // kLength.
    cudaMemcpy(in, Weights().data(), static_cast<size_t>(n) * sizeof(float), cudaMemcpyHostToDevice);
    for (auto _ : state) {
        VEXO_LAUNCH(TreeSum, blocks, 512, 0, n, in, partial);
        benchmark::DoNotOptimize(cudaGetLastError());
    }
    cudaFree(in);
    cudaFree(partial);
    state.SetItemsProcessed(state.iterations() * n);
    // Ten barriers for each of 512 threads in each block, per iteration, reported as a rate over
    // real time.
    state.counters["barriers/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks * 512 * 10, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarrierTreeSum)->Arg(1 << 20)->Arg(kLength)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
