#include "vexo_cuda.h"

#include <cstddef>
#include <memory>
#include <new>

#include "device_scratch.h"
#include "element_launch.h"
#include "dump_kernel.h"
#include "selective_mask_gen_internal.h"
#include "selective_mask_gen_kernel.h"
#include "vexo_status.h"

namespace SelectiveMaskGenKernel {

// Weight element of packed element i, or none (a filler channel).
VEXO_DEVICE_INLINE bool WeightIndex(unsigned long long i, const unsigned int* kept, const CudaCalcParam& param,
    unsigned long long& index)
{
    const unsigned long long slice = i / param.compactSliceSize;
    const unsigned long long s = (i % param.compactSliceSize) / param.innerSize;
    if (s >= param.keptChannels) {
        return false;
    }
    index = static_cast<unsigned long long>(kept[s]) * param.innerSize + slice * param.sliceSize + i % param.innerSize;
    return true;
}

template <typename T>
__global__ void RemoveChannelsCudaKernel(CudaCalcParam param, const unsigned int* kept, const T* weights, T* workspace)
{
    for (long long i = VexoTfOp::GridStrideStart(); i < param.compactSize; i += VexoTfOp::GridStrideStep()) {
        unsigned long long index = 0;
        workspace[i] = WeightIndex(static_cast<unsigned long long>(i), kept, param, index) ? weights[index] : T(0);
    }
}

// One thread per group ranks its members at each inner position in the index scratch;
// only the selected members of kept channels are written. mergeBuffer holds m entries
// per group when m needs merging, and is null otherwise: the sort never needs the
// device heap, so it cannot run out midway.
template <typename T>
__global__ void GetNOutOfMCudaKernel(unsigned int* indices, unsigned int* mergeBuffer, const T* workspace, T* output,
    const unsigned int* kept, CudaCalcParam param)
{
    const unsigned long long m = param.m;
    const unsigned long long inner = param.innerSize;
    for (long long g = VexoTfOp::GridStrideStart(); g < param.groupCount; g += VexoTfOp::GridStrideStep()) {
        const unsigned long long group = static_cast<unsigned long long>(g);
        unsigned int* buffer = mergeBuffer == nullptr ? nullptr : mergeBuffer + group * m;
        for (unsigned long long j = 0; j < inner; ++j) {
            unsigned int* order = indices + (group * inner + j) * m;
            for (unsigned long long b = 0; b < m; ++b) {
                order[b] = static_cast<unsigned int>(group * m * inner + b * inner + j);
            }
            StableSortByMagnitude(order, buffer, param.m, [workspace](unsigned int e) { return workspace[e]; });
            for (unsigned int t = 0; t < param.n; ++t) {
                unsigned long long index = 0;
                if (WeightIndex(order[t], kept, param, index)) {
                    output[index] = T(1);
                }
            }
        }
    }
}

template <typename T>
int ComputeMask<util::GpuDevice, T>::operator()(const T* weights, const T* channelMask, T* workspace,
    SelectivePruneParam param, T* output) const
{
    Layout layout;
    std::unique_ptr<unsigned int[]> kept;
    const int ret = PlanMask(param, layout, [&](unsigned int channels, unsigned int& k) {
        std::unique_ptr<T[]> mask(new (std::nothrow) T[channels]);
        if (!mask) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        if (cudaMemcpy(mask.get(), channelMask, static_cast<size_t>(channels) * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
            return util::COPY_FAILED;
        }
        kept.reset(new (std::nothrow) unsigned int[channels]);
        if (!kept) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        k = ScanKeptChannels(mask.get(), channels, kept.get());
        return util::SUCCESS;
    });
    if (ret != util::SUCCESS || layout.compactSize == 0) {
        return ret;
    }
    const unsigned int k = static_cast<unsigned int>(layout.kept);
    // Every buffer is in place before the first kernel: a failure leaves workspace and
    // output as they were.
    VexoTfOp::DeviceScratch<unsigned int> keptDev;
    VexoTfOp::DeviceScratch<unsigned int> indices;
    VexoTfOp::DeviceScratch<unsigned int> mergeBuffer;
    if (!keptDev.Allocate(k) ||
        cudaMemcpy(keptDev.get(), kept.get(), static_cast<size_t>(k) * sizeof(unsigned int), cudaMemcpyHostToDevice) !=
            cudaSuccess ||
        !indices.Allocate(static_cast<size_t>(layout.compactSize)) ||
        (SortNeedsBuffer(param.m) && !mergeBuffer.Allocate(static_cast<size_t>(layout.groupCount) * param.m))) {
        return util::COPY_FAILED;
    }
    kept.reset();
    const CudaCalcParam calc{param.n, param.m, static_cast<unsigned int>(layout.inner),
        static_cast<unsigned int>(layout.compactSliceSize), static_cast<unsigned int>(layout.groupCount), k,
        static_cast<unsigned int>(layout.compactSize), static_cast<unsigned int>(layout.sliceSize)};
    // Grids from the 32-bit sizes: int block counts hold any of them.
    const int threads = util::VEXO_CUDA_NUM_THREADS;
    const int removeBlocks = static_cast<int>((layout.compactSize + threads - 1) / threads);
    const int groupBlocks = static_cast<int>((layout.groupCount + threads - 1) / threads);
    // The selection reads the packed workspace: after a refused packing it would rank
    // stale values. A refused selection has written none of its ones.
    if (VEXO_LAUNCH_CHECKED(RemoveChannelsCudaKernel<T>, removeBlocks, threads, 0, calc,
            static_cast<const unsigned int*>(keptDev.get()), weights, workspace) != cudaSuccess ||
        VEXO_LAUNCH_CHECKED(GetNOutOfMCudaKernel<T>, groupBlocks, threads, 0, indices.get(), mergeBuffer.get(),
            static_cast<const T*>(workspace), output, static_cast<const unsigned int*>(keptDev.get()), calc) !=
            cudaSuccess) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

// The same copy as the tensor copy functor's.
template <typename T>
int IdentityMask<util::GpuDevice, T>::operator()(unsigned int count, const T* source, T* destination) const
{
    return vexo_tf::CopyDataFunctor<util::GpuDevice, T>()(source, count, destination);
}

template struct VEXO_EXPORT ComputeMask<util::GpuDevice, float>;
template struct VEXO_EXPORT ComputeMask<util::GpuDevice, double>;
template struct VEXO_EXPORT IdentityMask<util::GpuDevice, float>;
template struct VEXO_EXPORT IdentityMask<util::GpuDevice, double>;

}  // namespace SelectiveMaskGenKernel
