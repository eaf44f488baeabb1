// Selective N-out-of-M masks of a 4096 x 4096 float weight along each axis, M = 4, N = 2 and
// M = 16, N = 8, every channel kept, on both tags; and the tensor copy functor on the CPU
// against memcpy (memory bandwidth). The GPU figures measure the host simulation of the
// device, not a GPU.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "dump_kernel.h"
#include "selective_mask_gen_kernel.h"
#include "vexo_cuda.h"

namespace {

// Side of the square weight: kElements is 4096 * 4096 = 16,777,216 floats, which is 64 MiB per
// buffer.
constexpr unsigned kSide = 4096;
constexpr size_t kElements = size_t{kSide} * kSide;

// The weights are generated once, on the first call, from seed 41, and shared by every case in
// this file, so the CPU, GPU and copy cases all read the same values.
const std::vector<float>& Weights()
{
    static const std::vector<float> w = NormalData<float>(kElements, 41, 0.0f, 0.05f);
    return w;
}

// Args: axis, m, n.
SelectiveMaskGenKernel::SelectivePruneParam Param(const benchmark::State& state)
{
    // The braces fill the parameter in field order: axis, m, n, then the weight shape with both
    // sides 4096.
    return {static_cast<unsigned>(state.range(0)), static_cast<unsigned>(state.range(1)),
        static_cast<unsigned>(state.range(2)), {kSide, kSide}};
}

void BM_SelectiveMaskCpu(benchmark::State& state)
{
    const std::vector<float> channelMask(kSide, 1.0f);
    // The host scratch and result buffers both have the full weight size and are allocated before
    // the loop, so the timing includes no allocation.
    std::vector<float> workspace(kElements);
    std::vector<float> mask(kElements);
    const auto param = Param(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, float>()(
            Weights().data(), channelMask.data(), workspace.data(), param, mask.data()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kElements));
}
// Each ArgsProduct adds two cases, axis 0 and axis 1, giving four CPU cases in all.
BENCHMARK(BM_SelectiveMaskCpu)
    ->ArgsProduct({{0, 1}, {4}, {2}})
    ->ArgsProduct({{0, 1}, {16}, {8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SelectiveMaskGpu(benchmark::State& state)
{
    const std::vector<float> channelMask(kSide, 1.0f);
    // The device buffers are, in call order, the weights, channel mask, workspace and mask; each
    // gets the full weight size, though only the first 4096 floats are copied into the channel
    // mask.
    float* buffers[4] = {};
    for (float*& b : buffers) {
        cudaMalloc(reinterpret_cast<void**>(&b), kElements * sizeof(float));
    }
    // The inputs are copied once, before timing, so the loop measures only the functor calls.
    cudaMemcpy(buffers[0], Weights().data(), kElements * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(buffers[1], channelMask.data(), kSide * sizeof(float), cudaMemcpyHostToDevice);
    const auto param = Param(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SelectiveMaskGenKernel::ComputeMask<util::GpuDevice, float>()(
            buffers[0], buffers[1], buffers[2], param, buffers[3]));
    }
    for (float* b : buffers) {
        cudaFree(b);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kElements));
    state.SetLabel("simulated device: measures the simulation, not a GPU");
}
BENCHMARK(BM_SelectiveMaskGpu)
    ->ArgsProduct({{0, 1}, {4}, {2}})
    ->ArgsProduct({{0, 1}, {16}, {8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arg 1: the functor's serial copy; 0: memcpy.
void BM_CopyCpu(benchmark::State& state)
{
    std::vector<float> to(kElements);
    for (auto _ : state) {
        // A nonzero range(0) runs the functor and zero runs memcpy; both move the same 64 MiB.
        if (state.range(0) != 0) {
            benchmark::DoNotOptimize(vexo_tf::CopyDataFunctor<util::ThreadPoolDevice, float>()(Weights().data(),
                static_cast<unsigned>(kElements), to.data()));
        } else {
            std::memcpy(to.data(), Weights().data(), kElements * sizeof(float));
        }
        // This makes the stores into to count as observable, so the copy is not dropped as dead
        // code.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kElements * sizeof(float)));
    state.SetLabel(state.range(0) != 0 ? "CopyDataFunctor" : "memcpy");
}
BENCHMARK(BM_CopyCpu)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
