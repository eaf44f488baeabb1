// Weight and retraining functors on real layer sizes: the CPU NUQ fake quantization of a
// 4096 x 4096 weight with 16 and 256 centres (sorted search against the literal scan of
// every centre), the ARQ retraining step on the same weight, and the ULQ forward step on a
// 32 x 256 x 56 x 56 activation batch. GPU figures measure the host simulation of the
// device (kernels as OpenMP loops), not a GPU.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <random>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "activation_retrain_kernel.h"
#include "bench_data.h"
#include "nuq_kernel.h"
#include "vexo_cuda.h"
#include "weight_retrain_kernel.h"

namespace {

// The weights form 4096 rows of 4096, and the activations number 32 * 256 * 56 * 56 = 25,690,112.
constexpr int kSide = 4096;
constexpr int kWeights = kSide * kSide;
constexpr int kActivations = 32 * 256 * 56 * 56;
const char* const kSimLabel = "simulated device: measures the simulation, not a GPU";

// The weights are built on the first call from seed 5 and shared by every weight case.
const std::vector<float>& Weights()
{
    static const std::vector<float> w = NormalData<float>(kWeights, 5, 0.0f, 0.05f);
    return w;
}

// Builds one NUQ configuration: a scale per row drawn uniformly from [0.001, 0.003), zero offsets
// and numSteps integer centres.
struct NuqSetup {
    explicit NuqSetup(int numSteps) : scale(kSide), offset(kSide, 0), centres(numSteps)
    {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> s(0.001f, 0.003f);
        for (float& x : scale) {
            x = s(rng);
        }
        for (int k = 0; k < numSteps; ++k) {
            // The centres are spaced evenly over [-128, 128): 16 steps give -128, -112, ..., 112,
            // and 256 steps give every integer from -128 to 127.
            centres[k] = -128 + (256 * k) / numSteps;
        }
        // They are shuffled with the same generator, so neither the functor nor the literal scan
        // receives sorted centres.
        std::shuffle(centres.begin(), centres.end(), rng);
    }
    VexoTfOp::WeightNuqQuantParam Param()
    {
        // The same scale, offset and centre arrays fill both triples of pointers, and kSide
        // matches the 4096 per-row scales.
        return {scale.data(), offset.data(), centres.data(), scale.data(), offset.data(), centres.data(), kSide, 0,
            8, static_cast<int>(centres.size()), 0, false};
    }
    std::vector<float> scale;
    std::vector<int> offset;
    std::vector<int> centres;
};

void BM_FakeQuantWithNuqCpu(benchmark::State& state)
{
    NuqSetup setup(static_cast<int>(state.range(0)));
    std::vector<float> out(kWeights);
    for (auto _ : state) {
        // Param() is rebuilt each iteration, but it only gathers pointers to the setup's vectors.
        VexoTfOp::FakeQuantWithNuq<util::ThreadPoolDevice, float>()(setup.Param(), Weights().data(), out.data(),
            kWeights);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kWeights);
}
BENCHMARK(BM_FakeQuantWithNuqCpu)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The snap as written: every element against every centre, one thread.
void BM_FakeQuantWithNuqLiteralSnap(benchmark::State& state)
{
    NuqSetup setup(static_cast<int>(state.range(0)));
    std::vector<float> out(kWeights);
    const std::vector<float>& w = Weights();
    for (auto _ : state) {
        for (int i = 0; i < kWeights; ++i) {
            // Element i lies in row i / 4096, so the whole row shares one scale.
            const float v = w[i] / setup.scale[i / kSide];
            long long best = INT_MAX;
            int index = -1;
            for (int k = 0; k < static_cast<int>(setup.centres.size()); ++k) {
                // The difference is saturated to int before its absolute value is taken in long
                // long, so the negation stays in range.
                long long d = util::SaturateToInt(v - static_cast<float>(setup.centres[k]));
                d = d < 0 ? -d : d;
                // Strict less keeps the first of two equal distances: at v = -120 the centres -128
                // and -112 tie at 8, and whichever comes first in the shuffled order wins.
                if (d < best) {
                    best = d;
                    index = k;
                }
            }
            // index stays -1 only when there are no centres, and then out keeps its previous
            // value.
            out[i] = index < 0 ? out[i] : static_cast<float>(setup.centres[index]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kWeights);
}
BENCHMARK(BM_FakeQuantWithNuqLiteralSnap)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);

template <typename Device>
void BM_ArqQuantFunctor(benchmark::State& state)
{
    // This is chosen at compile time and selects between device buffers and host storage, and the
    // matching cleanup below.
    constexpr bool gpu = std::is_same<Device, util::GpuDevice>::value;
    float* in = nullptr;
    float* out = nullptr;
    float* scale = nullptr;
    int* offset = nullptr;
    std::vector<float> hostOut;
    std::vector<float> hostScale(kSide);
    std::vector<int> hostOffset(kSide);
    if (gpu) {
        cudaMalloc(&in, kWeights * sizeof(float));
        cudaMalloc(&out, kWeights * sizeof(float));
        cudaMalloc(&scale, kSide * sizeof(float));
        cudaMalloc(&offset, kSide * sizeof(int));
        // Only the weights are copied in; out, scale and offset sit in the call's output group.
        cudaMemcpy(in, Weights().data(), kWeights * sizeof(float), cudaMemcpyHostToDevice);
    } else {
        hostOut.resize(kWeights);
        in = const_cast<float*>(Weights().data());
        out = hostOut.data();
        scale = hostScale.data();
        offset = hostOffset.data();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VexoTfOp::ArqQuantFunctor<Device, float>()({in, kWeights, kSide}, {out, scale, offset}, 8));
    }
    if (gpu) {
        cudaFree(in);
        cudaFree(out);
        cudaFree(scale);
        cudaFree(offset);
        state.SetLabel(kSimLabel);
    }
    state.SetItemsProcessed(state.iterations() * kWeights);
}
BENCHMARK_TEMPLATE(BM_ArqQuantFunctor, util::ThreadPoolDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ArqQuantFunctor, util::GpuDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Device>
void BM_UlqFunctor(benchmark::State& state)
{
    constexpr bool gpu = std::is_same<Device, util::GpuDevice>::value;
    // Built from seed 9 on the first call and shared by both device types.
    static const std::vector<float> x = NormalData<float>(kActivations, 9, 0.3f, 1.2f);
    // This is empty on the device path, where out points to device memory instead.
    std::vector<float> host(gpu ? 0 : kActivations);
    float clip[2] = {2.5f, -1.5f};
    float outs[3] = {};
    int offsetHost = 0;
    float* in = const_cast<float*>(x.data());
    float* out = host.data();
    float* dev = nullptr;  // clipMax, clipMin, scale, clipMaxOut, clipMinOut
    int* offset = &offsetHost;
    if (gpu) {
        cudaMalloc(&in, kActivations * sizeof(float));
        cudaMalloc(&out, kActivations * sizeof(float));
        cudaMalloc(&dev, 5 * sizeof(float));
        cudaMalloc(&offset, sizeof(int));
        cudaMemcpy(in, x.data(), kActivations * sizeof(float), cudaMemcpyHostToDevice);
        // Only the two clip bounds are set; the other three slots are passed in the call's output
        // group.
        cudaMemcpy(dev, clip, 2 * sizeof(float), cudaMemcpyHostToDevice);
    }
    // Each pointer lands in the device block, or on the CPU in clip and outs, following the layout
    // noted at dev.
    float* clipMax = gpu ? dev : &clip[0];
    float* clipMin = gpu ? dev + 1 : &clip[1];
    float* scale = gpu ? dev + 2 : &outs[0];
    float* maxOut = gpu ? dev + 3 : &outs[1];
    float* minOut = gpu ? dev + 4 : &outs[2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::UlqFunctor<Device, float>()({in, kActivations, clipMax, clipMin},
            {out, scale, offset, maxOut, minOut}, 8));
        if (gpu) {
            cudaMemcpy(&offsetHost, offset, sizeof(int), cudaMemcpyDeviceToHost);  // waits for the kernel
        }
    }
    if (gpu) {
        cudaFree(in);
        cudaFree(out);
        cudaFree(dev);
        cudaFree(offset);
        state.SetLabel(kSimLabel);
    }
    state.SetItemsProcessed(state.iterations() * kActivations);
}
BENCHMARK_TEMPLATE(BM_UlqFunctor, util::ThreadPoolDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_UlqFunctor, util::GpuDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
