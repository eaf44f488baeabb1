#include "vexo_cuda.h"

#include "element_launch.h"
#include "transparent.h"
#include "vexo_status.h"

namespace VexoTfOp {

template <typename T>
__global__ void Transparent(const T* in, T* out, int n)
{
    for (long long i = GridStrideStart(); i < n; i += GridStrideStep()) {
        out[i] = in[i];
    }
}

template <typename T>
int TransparentInternelGpu(const T* in, T* out, int n)
{
    LaunchElementwise(n, Transparent<T>, in, out, n);
    return util::SUCCESS;
}

template <typename T>
int TransparentFunctor<util::GpuDevice, T>::operator()(const T* in, T* out, int n)
{
    return TransparentInternelGpu<T>(in, out, n);
}

template __global__ void Transparent<unsigned char>(const unsigned char*, unsigned char*, int);
template VEXO_EXPORT int TransparentInternelGpu<unsigned char>(const unsigned char*, unsigned char*, int);
template struct VEXO_EXPORT TransparentFunctor<util::GpuDevice, unsigned char>;

}  // namespace VexoTfOp
