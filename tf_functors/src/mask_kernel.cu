#include "vexo_cuda.h"

#include "element_launch.h"
#include "mask_kernel.h"

namespace VexoTfOp {

template <typename T>
__global__ void MaskOutCudaKernel(MaskParam param, const T* mask, const T* input, T* output)
{
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        output[i] = input[i] * mask[MaskEntry(i, param)];
    }
}

template <typename T>
__global__ void GenerateMaskCudaKernel(const T* rowMask, const T* colMask, MaskGenParam<T> param)
{
    for (long long i = GridStrideStart(); i < param.count; i += GridStrideStep()) {
        param.maskDev[i] = MaskValue(rowMask, colMask, i, param.innerSize);
    }
}

template <typename T>
int MaskOut<util::GpuDevice, T>::operator()(MaskParam param, const T* mask, const T* input, T* output) const
{
    const int ret = CheckMaskParam(param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    LaunchElementwise(param.count, MaskOutCudaKernel<T>, param, mask, input, output);
    return util::SUCCESS;
}

template <typename T>
int GenerateMask<util::GpuDevice, T>::operator()(const T* rowMask, const T* colMask, MaskGenParam<T> param) const
{
    const int ret = CheckMaskGenParam(param, true);
    if (ret != util::SUCCESS || param.count == 0) {
        return ret;
    }
    // A refused launch leaves maskDev as it was: copying it out would hand the caller
    // stale bytes as a fresh mask.
    if (VEXO_LAUNCH_CHECKED(GenerateMaskCudaKernel<T>, util::VEXO_GET_BLOCKS(param.count),
            util::VEXO_CUDA_NUM_THREADS, 0, rowMask, colMask, param) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    // The blocking copy also waits for the kernel.
    if (cudaMemcpy(param.maskHost, param.maskDev, static_cast<size_t>(param.count) * sizeof(T),
            cudaMemcpyDeviceToHost) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int IdentityMask<util::GpuDevice, T>::operator()(MaskGenParam<T> param) const
{
    const int ret = CheckMaskGenParam(param, false);
    if (ret != util::SUCCESS || param.count == 0) {
        return ret;
    }
    if (cudaMemcpy(param.maskDev, param.maskHost, static_cast<size_t>(param.count) * sizeof(T),
            cudaMemcpyHostToDevice) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

template struct VEXO_EXPORT MaskOut<util::GpuDevice, float>;
template struct VEXO_EXPORT MaskOut<util::GpuDevice, double>;
template struct VEXO_EXPORT GenerateMask<util::GpuDevice, float>;
template struct VEXO_EXPORT GenerateMask<util::GpuDevice, double>;
template struct VEXO_EXPORT IdentityMask<util::GpuDevice, float>;
template struct VEXO_EXPORT IdentityMask<util::GpuDevice, double>;

}  // namespace VexoTfOp
