// Float16 casts of a 32x256x56x56 activation (25.7M values) in both directions, on the host
// and on the device (the simulated one here: its kernels run as OpenMP loops on the host).
// BM_CastEveryFloat is a proof rather than a timing: it narrows all 2^32 float patterns
// through the array cast and counts the results that differ from the scalar conversion
// (run it alone: --benchmark_filter=BM_CastEveryFloat).
#include <cstdint>
#include <cstring>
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
    static const std::vector<float> v = PortableNormalData<float>(kCount, 1, 0.0, 100.0);
    return v;
}

const std::vector<unsigned short>& Halves()
{
    static const std::vector<unsigned short> h = [] {
        std::vector<unsigned short> v(kCount);
        util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(Floats().data(), v.data(), kCount);
        return v;
    }();
    return h;
}

// The inputs are made before the timed loop, not inside its first iteration.
void BM_CastToFloat16(benchmark::State& state)
{
    const std::vector<float>& in = Floats();
    std::vector<unsigned short> out(kCount);
    const util::DataCastToFloat16Functor<util::ThreadPoolDevice, float> cast;
    for (auto _ : state) {
        cast(in.data(), out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCount * 6);
    state.counters["input_mean"] = InputMean(in);
}

// Its halves are those of the same floats.
void BM_CastToFloat32(benchmark::State& state)
{
    const std::vector<unsigned short>& in = Halves();
    std::vector<float> out(kCount);
    const util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short> cast;
    for (auto _ : state) {
        cast(in.data(), out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCount * 6);
    state.counters["input_mean"] = InputMean(Floats());
}

// Every float bit pattern, 2^24 at a time, narrowed by the array cast and by the scalar one.
void BM_CastEveryFloat(benchmark::State& state)
{
    constexpr uint32_t kSlice = 1u << 24;
    std::vector<uint32_t> bits(kSlice);
    std::vector<float> in(kSlice);
    std::vector<unsigned short> out(kSlice);
    const util::DataCastToFloat16Functor<util::ThreadPoolDevice, float> cast;
    uint64_t mismatches = 0;
    for (auto _ : state) {
        mismatches = 0;
        for (uint64_t base = 0; base < (uint64_t{1} << 32); base += kSlice) {
            for (uint32_t i = 0; i < kSlice; ++i) {
                bits[i] = static_cast<uint32_t>(base) + i;
            }
            std::memcpy(in.data(), bits.data(), sizeof(float) * kSlice);
            cast(in.data(), out.data(), static_cast<int>(kSlice));
            for (uint32_t i = 0; i < kSlice; ++i) {
                mismatches += out[i] != util::FloatBitsToHalfBits(bits[i]) ? 1 : 0;
            }
        }
    }
    state.counters["mismatches"] = static_cast<double>(mismatches);
    if (mismatches != 0) {
        state.SkipWithError("the array cast differs from the scalar conversion");
    }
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
BENCHMARK(BM_CastEveryFloat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CastToFloat16Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CastToFloat32Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();
