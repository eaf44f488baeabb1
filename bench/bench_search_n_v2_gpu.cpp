// One SearchN v2 batch of 32x256x56x56 activations (25.7M floats) through each GPU entry, on
// the simulated device: these figures measure the host simulation (kernels as OpenMP loops
// over blocks, barriers as fiber switches, Thrust on its OpenMP backend), not a GPU.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "bench_device.h"
#include "search_n_v2_cuda.h"
#include "vexo_cuda.h"

namespace {

constexpr int kChannels = 256;
constexpr int kPlane = 56 * 56;

enum Mode { kPerTensor, kNchw, kNhwc, kNchwBroadcast };

// range(0) is the mode, range(1) the images of 256x56x56 (32 for the full batch); the same
// values are read as NCHW or as NHWC.
void BM_SearchNV2GpuBatch(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const int images = static_cast<int>(state.range(1));
    const int length = images * kChannels * kPlane;
    DeviceArray<float> data(NormalData<float>(static_cast<size_t>(length), 5, 0.0f, 3.0f));
    DeviceArray<float> scale(std::vector<float>(kChannels, 0.01f));
    DeviceArray<float> partials(std::vector<float>(static_cast<size_t>(util::VEXO_GET_BLOCKS(length)), 0.0f));
    VexoCommon::NchwShapeInfo nchw{length / kChannels, images, kPlane, kChannels};
    VexoCommon::NhwcShapeInfo nhwc{length / kChannels, kChannels};
    const size_t rows = mode == kPerTensor ? 1 : kChannels;
    for (auto _ : state) {
        VexoCommon::SearchnV2InputParam<float> input{
            std::vector<std::vector<float>>(rows, std::vector<float>(16, 0.0f)), length, data.p};
        VexoCommon::SearchnV2AlgoParam<float> algo{mode == kNchwBroadcast, partials.p, 0, scale.p, 0, kChannels};
        int ret = 0;
        if (mode == kPerTensor) {
            ret = VexoCommon::AccumulateErrorPerTensorCuda(input, algo);
        } else if (mode == kNhwc) {
            ret = VexoCommon::AccumulateErrorPerChannelNhwcCuda(input, algo, nhwc);
        } else {
            ret = VexoCommon::AccumulateErrorPerChannelNchwCuda(input, algo, nchw);
        }
        if (ret != 0) {
            state.SkipWithError("accumulation failed");
        }
        benchmark::DoNotOptimize(input.errors.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(length));
    static const char* const names[] = {"per tensor", "per channel NCHW", "per channel NHWC", "broadcast NCHW"};
    state.SetLabel(std::string(names[mode]) + "; simulated device: measures the simulation, not a GPU");
}
BENCHMARK(BM_SearchNV2GpuBatch)
    ->Args({kPerTensor, 32})
    ->Args({kNchwBroadcast, 32})
    ->Args({kNchw, 32})
    ->Args({kNhwc, 32})
    ->Args({kNchw, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(1);

}  // namespace
