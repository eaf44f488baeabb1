// Approximate softmax on about 25.7M logits (N(0, 1)) in groups of L = 8, 512 and 1000:
// speed of both tags against an exact float softmax of the same tag, the CPU's group
// passes spread over threads against the serial pass, and accuracy against an exact
// double softmax (c2 = 1/2, c3 = 1/6, several cut-offs). The GPU figures measure the host
// simulation of the device, not a GPU.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "fast_softmax_kernel.h"
#include "vexo_cuda.h"

namespace {

// 32 * 256 * 56 * 56 = 25,690,112 logits, a multiple of 8 and of 512 but not of 1000;
// CountFor(1000) keeps 25,690,000 of them.
constexpr int kElements = 32 * 256 * 56 * 56;
const char* const kSimLabel = "simulated device: measures the simulation, not a GPU";

// The largest multiple of L not above kElements.
int CountFor(int length) { return kElements / length * length; }

// Built once per T from the same double draws with seed 23, so the float and double cases see the
// same logits, rounded to T.
template <typename T>
const std::vector<T>& Logits()
{
    static const std::vector<T> v = [] {
        const std::vector<double> d = NormalData<double>(kElements, 23, 0.0, 1.0);
        return std::vector<T>(d.begin(), d.end());
    }();
    return v;
}

// Writes the group count into dims[0] and hands the array to the returned parameters, so dims must
// outlive them. For L = 1000: count = 25,690,000 and dims[0] = 25,690. 0.5 and 1/6 are the c2 and
// c3 coefficients; threshold is the cut-off.
VexoTfOp::SoftmaxParam Param(int* dims, float threshold)
{
    const int count = CountFor(dims[1]);
    dims[0] = count / dims[1];
    return {0.5f, 1.0f / 6.0f, threshold, 1, count, 2, dims};
}

template <typename T>
void BM_FastSoftmaxCpu(benchmark::State& state)
{
    // dims[0] is filled by Param; the array lives as long as p is used.
    int dims[2] = {0, static_cast<int>(state.range(0))};
    VexoTfOp::SoftmaxParam p = Param(dims, -1.5f);
    std::vector<T> out(static_cast<size_t>(p.count));
    for (auto _ : state) {
        // A new functor per iteration; its return value is kept so the call cannot be dropped.
        benchmark::DoNotOptimize(VexoTfOp::FastSoftmaxFunctor<util::ThreadPoolDevice, T>()(Logits<T>().data(),
            out.data(), p));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * p.count);
}
BENCHMARK_TEMPLATE(BM_FastSoftmaxCpu, float)->Arg(8)->Arg(512)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_FastSoftmaxCpu, double)->Arg(8)->Arg(512)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exact float softmax with the same structure: groups over threads, exp per element.
void BM_ExactSoftmaxCpu(benchmark::State& state)
{
    const int length = static_cast<int>(state.range(0));
    const int count = CountFor(length);
    const float* x = Logits<float>().data();
    std::vector<float> out(static_cast<size_t>(count));
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (int g = 0; g < count / length; ++g) {
            const float* in = x + static_cast<long long>(g) * length;
            float* o = out.data() + static_cast<long long>(g) * length;
            // Subtracting the group maximum keeps every exp argument at or below 0, so each term
            // is at most 1 and the sum is at least 1.
            float max = -FLT_MAX;
            for (int k = 0; k < length; ++k) {
                max = std::max(max, in[k]);
            }
            float sum = 0.0f;
            for (int k = 0; k < length; ++k) {
                o[k] = std::exp(in[k] - max);
                sum += o[k];
            }
            // The division runs only after the whole group's sum is known.
            for (int k = 0; k < length; ++k) {
                o[k] /= sum;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_ExactSoftmaxCpu)->Arg(8)->Arg(512)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The group maximum pass: the literal serial scan over the elements against the groups
// spread over the threads (same bits, each group in element order).
void BM_GroupMaxPass(benchmark::State& state)
{
    int dims[2] = {0, static_cast<int>(state.range(0))};
    const VexoTfOp::SoftmaxParam p = Param(dims, -1.5f);
    const float* x = Logits<float>().data();
    // The second argument chooses the pass: 0 the serial scan, 1 FindMaxAlongAxis.
    const bool parallel = state.range(1) != 0;
    std::vector<float> maxima(static_cast<size_t>(p.count / dims[1]));
    for (auto _ : state) {
        // The serial scan compares against the stored value, so every maximum starts at -FLT_MAX
        // each iteration, and FindMaxAlongAxis gets the same start.
        std::fill(maxima.begin(), maxima.end(), -FLT_MAX);
        if (parallel) {
            VexoTfOp::FindMaxAlongAxis(x, maxima, p);
        } else {
            for (int i = 0; i < p.count; ++i) {
                // i / L is the group of element i: with L = 8, element 17 belongs to group 2.
                float& m = maxima[static_cast<size_t>(i / dims[1])];
                m = x[i] > m ? x[i] : m;
            }
        }
        benchmark::DoNotOptimize(maxima.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * p.count);
    state.SetLabel(parallel ? "groups over threads" : "serial");
}
BENCHMARK(BM_GroupMaxPass)->ArgsProduct({{8, 512, 1000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

struct DeviceTensors {
    explicit DeviceTensors(int count)
    {
        cudaMalloc(reinterpret_cast<void**>(&in), static_cast<size_t>(count) * sizeof(float));
        cudaMalloc(reinterpret_cast<void**>(&out), static_cast<size_t>(count) * sizeof(float));
        // sums needs one value per group; sizing it by count covers every L.
        cudaMalloc(reinterpret_cast<void**>(&sums), static_cast<size_t>(count) * sizeof(float));
        // Only the first count logits go to the device, the part CountFor keeps.
        cudaMemcpy(in, Logits<float>().data(), static_cast<size_t>(count) * sizeof(float), cudaMemcpyHostToDevice);
    }
    ~DeviceTensors()
    {
        cudaFree(in);
        cudaFree(out);
        cudaFree(sums);
    }
    float* in = nullptr;
    float* out = nullptr;
    float* sums = nullptr;
};

void BM_FastSoftmaxGpu(benchmark::State& state)
{
    int dims[2] = {0, static_cast<int>(state.range(0))};
    VexoTfOp::SoftmaxParam p = Param(dims, -1.5f);
    DeviceTensors dev(p.count);
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::FastSoftmaxFunctor<util::GpuDevice, float>()(dev.in, dev.out, p));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * p.count);
    state.SetLabel(kSimLabel);
}
BENCHMARK(BM_FastSoftmaxGpu)->Arg(8)->Arg(512)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Exact float softmax on the device: one thread per group for the maximum and the sum, as
// the approximate one does, and expf per element.
__global__ void ExactGroupKernel(const float* in, float* out, float* sums, int groups, int length)
{
    // Grid-stride loop: each thread takes groups g, g + all launched threads, and so on; g is
    // 64-bit so g * length is formed without int arithmetic.
    for (long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; g < groups;
         g += static_cast<long long>(gridDim.x) * blockDim.x) {
        const float* x = in + g * length;
        float* o = out + g * length;
        float max = -FLT_MAX;
        for (int k = 0; k < length; ++k) {
            max = x[k] > max ? x[k] : max;
        }
        float sum = 0.0f;
        for (int k = 0; k < length; ++k) {
            o[k] = expf(x[k] - max);
            sum += o[k];
        }
        // The group's sum is left for ExactDivideKernel, which must run after this kernel.
        sums[g] = sum;
    }
}

__global__ void ExactDivideKernel(float* out, const float* sums, int count, int length)
{
    for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < count;
         i += static_cast<long long>(gridDim.x) * blockDim.x) {
        // i / length maps element i back to its group's sum.
        out[i] /= sums[i / length];
    }
}

void BM_ExactSoftmaxGpu(benchmark::State& state)
{
    const int length = static_cast<int>(state.range(0));
    const int count = CountFor(length);
    DeviceTensors dev(count);
    for (auto _ : state) {
        // The two launches run in order, since the division reads the sums; the synchronize makes
        // the timing include both kernels finishing.
        VEXO_LAUNCH(ExactGroupKernel, util::VEXO_GET_BLOCKS(count / length), 512, 0, dev.in, dev.out, dev.sums,
            count / length, length);
        VEXO_LAUNCH(ExactDivideKernel, util::VEXO_GET_BLOCKS(count), 512, 0, dev.out, dev.sums, count, length);
        cudaDeviceSynchronize();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.SetLabel(kSimLabel);
}
BENCHMARK(BM_ExactSoftmaxGpu)->Arg(8)->Arg(512)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Largest absolute and relative error of the float CPU functor against an exact double
// softmax. Args: L, cut-off in hundredths. rel_err_big is over outputs of at least 1e-3.
void BM_FastSoftmaxAccuracy(benchmark::State& state)
{
    int dims[2] = {0, static_cast<int>(state.range(0))};
    // The cut-off arrives in hundredths: -150 gives -1.5f.
    VexoTfOp::SoftmaxParam p = Param(dims, static_cast<float>(state.range(1)) / 100.0f);
    const std::vector<float>& x = Logits<float>();
    std::vector<float> out(static_cast<size_t>(p.count));
    // Runs once (Iterations(1)); the error pass below reads the output of that run.
    for (auto _ : state) {
        benchmark::DoNotOptimize(VexoTfOp::FastSoftmaxFunctor<util::ThreadPoolDevice, float>()(x.data(), out.data(), p));
    }
    const int length = dims[1];
    double absErr = 0.0;
    double relErr = 0.0;
    double relErrBig = 0.0;
#pragma omp parallel for reduction(max : absErr, relErr, relErrBig)
    for (int g = 0; g < p.count / length; ++g) {
        const float* in = x.data() + static_cast<long long>(g) * length;
        // The reference softmax in double, also max-subtracted.
        double max = -INFINITY;
        for (int k = 0; k < length; ++k) {
            max = std::max(max, static_cast<double>(in[k]));
        }
        double sum = 0.0;
        for (int k = 0; k < length; ++k) {
            sum += std::exp(static_cast<double>(in[k]) - max);
        }
        for (int k = 0; k < length; ++k) {
            const double exact = std::exp(static_cast<double>(in[k]) - max) / sum;
            const double err = std::fabs(static_cast<double>(out[static_cast<size_t>(g) * length + k]) - exact);
            absErr = std::max(absErr, err);
            relErr = std::max(relErr, err / exact);
            // Only outputs of at least 1e-3 enter rel_err_big, so the relative error of tiny
            // probabilities does not dominate that figure.
            if (exact >= 1e-3) {
                relErrBig = std::max(relErrBig, err / exact);
            }
        }
    }
    state.counters["abs_err"] = absErr;
    state.counters["rel_err"] = relErr;
    state.counters["rel_err_big"] = relErrBig;
}
BENCHMARK(BM_FastSoftmaxAccuracy)
    ->ArgsProduct({{8, 512, 1000}, {-50, -100, -150, -300}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
