// Float16 casts of a 32x256x56x56 activation (25.7M values) in both directions, on the host
// and on the device (the simulated one here: its kernels run as OpenMP loops on the host).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"

#include <cuda_runtime.h>

#include "cast.h"

namespace {

constexpr int kCount = 32 * 256 * 56 * 56;

const std::vector<float>& Floats()
{
    static const std::vector<float> v = NormalData<float>(kCount, 1, 0.0f, 100.0f);
    return v;
}

void BM_CastToFloat16(benchmark::State& state)
{
    std::vector<unsigned short> out(kCount);
    const util::DataCastToFloat16Functor<util::ThreadPoolDevice, float> cast;
    for (auto _ : state) {
        cast(Floats().data(), out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCount * 6);
}

void BM_CastToFloat32(benchmark::State& state)
{
    std::vector<unsigned short> in(kCount);
    util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(Floats().data(), in.data(), kCount);
    std::vector<float> out(kCount);
    const util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short> cast;
    for (auto _ : state) {
        cast(in.data(), out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCount * 6);
}

// Device buffers of the whole activation, filled once.
struct DeviceCastBuffers {
    DeviceCastBuffers()
    {
        cudaMalloc(&floats, kCount * sizeof(float));
        cudaMalloc(&halves, kCount * sizeof(unsigned short));
        cudaMemcpy(floats, Floats().data(), kCount * sizeof(float), cudaMemcpyHostToDevice);
        util::DataCastToFloat16Functor<util::GpuDevice, float>()(floats, halves, kCount);
        cudaDeviceSynchronize();
    }
    ~DeviceCastBuffers()
    {
        cudaFree(floats);
        cudaFree(halves);
    }
    float* floats = nullptr;
    unsigned short* halves = nullptr;
};

void BM_CastToFloat16Gpu(benchmark::State& state)
{
    DeviceCastBuffers dev;
    const util::DataCastToFloat16Functor<util::GpuDevice, float> cast;
    for (auto _ : state) {
        cast(dev.floats, dev.halves, kCount);
        cudaDeviceSynchronize();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCount * 6);
}

void BM_CastToFloat32Gpu(benchmark::State& state)
{
    DeviceCastBuffers dev;
    const util::DataCastToFloat32Functor<util::GpuDevice, unsigned short> cast;
    for (auto _ : state) {
        cast(dev.halves, dev.floats, kCount);
        cudaDeviceSynchronize();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCount * 6);
}

}  // namespace

BENCHMARK(BM_CastToFloat16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CastToFloat32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CastToFloat16Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CastToFloat32Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();
