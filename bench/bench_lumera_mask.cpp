// Accelerator arithmetic and MaskOut over one 32x256x56x56 activation batch, on the CPU tag
// and on the simulated device, against a parallel copy of the same bytes (the memory
// bandwidth these one-pass loops are bound by). Device figures measure the host simulation
// of the device, not a GPU.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "cpu_parallel.h"
#include "functor_common.h"
#include "lumera_anti_quant_kernel.h"
#include "lumera_dequant_kernel.h"
#include "lumera_quant_kernel.h"
#include "lumera_weight_quant_kernel.h"
#include "mask_kernel.h"
#include "vexo_cuda.h"

namespace {

// kLength is 32*256*56*56 = 25,690,112 elements, which still fits in int. kPlane is one 56x56
// channel plane of 3136 elements, so kLength = 32 batches * kChannels * kPlane.
constexpr int kLength = 32 * 256 * 56 * 56;
constexpr int kChannels = 256;
constexpr int kPlane = 56 * 56;

// Built once on first use and shared by every Buffers instance. Both the float input and the int8
// weights derive from it.
const std::vector<float>& Activations()
{
    static const std::vector<float> a = NormalData<float>(kLength, 5, 0.0f, 300.0f);
    return a;
}

// The input, output and per-channel tables on the host or the simulated device.
struct Buffers {
    // Fills every host table first, then copies each one into its own allocation through Place.
    // onGpu must already be set at that point, which the initializer list guarantees.
    explicit Buffers(bool gpu) : onGpu(gpu)
    {
        std::vector<uint64_t> words(kChannels);
        std::vector<int8_t> offsets(kChannels);
        std::vector<float> mask(kChannels * 4);
        for (int c = 0; c < kChannels; ++c) {
            const float d = 0.001f * static_cast<float>(c + 1);
            uint32_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            // The low 32 bits hold the float bit pattern of d, and bits 32 and up hold c % 8. For
            // example, c = 9 gives d = 0.010 and an upper field of 1.
            words[c] = bits | (static_cast<uint64_t>(c % 8) << 32);
            // Cycles through -3..3: c = 0 gives -3, c = 6 gives 3, c = 7 gives -3 again.
            offsets[c] = static_cast<int8_t>(c % 7 - 3);
        }
        for (size_t i = 0; i < mask.size(); ++i) {
            // Gives 0, 1, 1 repeating, so every third entry from index 0 masks to zero.
            mask[i] = static_cast<float>(i % 3 != 0);
        }
        std::vector<int8_t> weights(kLength);
        for (int i = 0; i < kLength; ++i) {
            // The value is truncated toward zero and then taken % 128, which keeps the dividend's
            // sign, so results lie in -127..127. For example, 300.7 gives 300 % 128 = 44, and
            // -300.7 gives -44.
            weights[i] = static_cast<int8_t>(static_cast<int>(Activations()[i]) % 128);
        }
        input = Place(Activations());
        // The output starts zeroed because the vector is value-initialized before being copied.
        output = Place(std::vector<float>(kLength));
        deq = Place(words);
        off = Place(offsets);
        w = Place(weights);
        maskData = Place(mask);
    }
    // Frees each pointer with the call matching the allocator Place used, chosen by onGpu.
    ~Buffers()
    {
        for (void* p : owned) {
            onGpu ? (void)cudaFree(p) : ::operator delete(p);
        }
    }
    // Records every allocation in owned so the destructor can release it. Callers only receive
    // typed pointers into memory this object keeps.
    template <typename T>
    T* Place(const std::vector<T>& h)
    {
        void* p = nullptr;
        const size_t bytes = h.size() * sizeof(T);
        if (onGpu) {
            cudaMalloc(&p, bytes);
            cudaMemcpy(p, h.data(), bytes, cudaMemcpyHostToDevice);
        } else {
            p = ::operator new(bytes);
            std::memcpy(p, h.data(), bytes);
        }
        owned.push_back(p);
        return static_cast<T*>(p);
    }
    bool onGpu;
    std::vector<void*> owned;
    float* input = nullptr;
    float* output = nullptr;
    uint64_t* deq = nullptr;
    int8_t* off = nullptr;
    int8_t* w = nullptr;
    float* maskData = nullptr;
};

// True only for util::GpuDevice. It selects device buffers in Buffers and the synchronize and
// label in Finish.
template <typename Device>
constexpr bool kGpu = false;
template <>
constexpr bool kGpu<util::GpuDevice> = true;

template <typename Device>
void Finish(benchmark::State& state, int64_t bytesPerElement)
{
    // Waits for queued device work before the counters are set.
    if (kGpu<Device>) {
        cudaDeviceSynchronize();
        state.SetLabel("simulated device: measures the simulation, not a GPU");
    }
    state.SetItemsProcessed(state.iterations() * kLength);
    // bytesPerElement counts one read plus one write: 8 for a float in and a float out, 5 for an
    // int8 weight in and a float out.
    state.SetBytesProcessed(state.iterations() * kLength * bytesPerElement);
}

void BM_ParallelCopy(benchmark::State& state)
{
    Buffers b(false);
    for (auto _ : state) {
        // The baseline moves the same 8 bytes per element as the float kernels. ClobberMemory
        // keeps the stores from being dropped.
        VexoTfOp::ParallelForCpu(kLength, [&](int i) { b.output[i] = b.input[i]; });
        benchmark::ClobberMemory();
    }
    Finish<util::ThreadPoolDevice>(state, 8);
}
BENCHMARK(BM_ParallelCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Device>
void BM_Quant(benchmark::State& state)
{
    Buffers b(kGpu<Device>);
    const VexoTfOp::QuantInputParam<float> p{kLength, b.input, 0.25f, 3.0f, 8};
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::LumeraQuantFunctor<Device, float>()(p, b.output));
    }
    Finish<Device>(state, 8);
}
BENCHMARK_TEMPLATE(BM_Quant, util::ThreadPoolDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Quant, util::GpuDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Device>
void BM_Dequant(benchmark::State& state)
{
    Buffers b(kGpu<Device>);
    VexoTfOp::DequantInputParam<float> p;
    p.scaleFactor = 3;
    p.count = kLength;
    p.input = b.input;
    p.deqScale = b.deq;
    // channels matches the kChannels entries in b.deq, and kPlane * kChannels * 32 = kLength.
    p.channels = kChannels;
    p.hwSize = kPlane;
    p.channelWise = true;
    p.channelMajor = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::LumeraDequantFunctor<Device, float>()(p, b.output));
    }
    Finish<Device>(state, 8);
}
BENCHMARK_TEMPLATE(BM_Dequant, util::ThreadPoolDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Dequant, util::GpuDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Device>
void BM_AntiQuant(benchmark::State& state)
{
    Buffers b(kGpu<Device>);
    const VexoTfOp::AntiQuantInputParam<float> p{kLength, b.input, 0.125f};
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::LumeraAntiQuantFunctor<Device, float>()(p, b.output));
    }
    Finish<Device>(state, 8);
}
BENCHMARK_TEMPLATE(BM_AntiQuant, util::ThreadPoolDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AntiQuant, util::GpuDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Device>
void BM_WeightQuant(benchmark::State& state)
{
    Buffers b(kGpu<Device>);
    // Reads the int8 weights b.w and the per-channel offsets b.off, hence 5 bytes per element in
    // Finish.
    const VexoTfOp::WeightQuantInputParam<float> p{kLength, b.w, b.off, kPlane, kChannels, true, true, false, false};
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::LumeraWeightQuantFunctor<Device, float>()(p, b.output));
    }
    Finish<Device>(state, 5);
}
BENCHMARK_TEMPLATE(BM_WeightQuant, util::ThreadPoolDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_WeightQuant, util::GpuDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 4 x 256 mask over the channel and a 4-wide split of each plane row.
template <typename Device>
void BM_MaskOut(benchmark::State& state)
{
    Buffers b(kGpu<Device>);
    // 14 * 4 = 56, one plane row. The mask table holds kChannels * 4 = 1024 entries.
    const VexoTfOp::MaskParam p{kLength, kPlane, 14, kChannels, 4};
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::MaskOut<Device, float>()(p, b.maskData, b.input, b.output));
    }
    Finish<Device>(state, 8);
}
BENCHMARK_TEMPLATE(BM_MaskOut, util::ThreadPoolDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_MaskOut, util::GpuDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
