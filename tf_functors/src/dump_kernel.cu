#include "vexo_cuda.h"

#include <cstddef>
#include <memory>
#include <new>

#include "dump_kernel.h"
#include "dump_kernel_check.h"
#include "vexo_status.h"

namespace vexo_tf {

template <typename T>
int DumpFunctor<util::GpuDevice, T>::operator()(const T* data, unsigned int n, DumpParam param) const
{
    if (!DumpAcceptable(n, param)) {
        return util::SUCCESS;
    }
    const std::size_t count = n;
    std::unique_ptr<T[]> host(new (std::nothrow) T[count]);
    if (!host) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (cudaMemcpy(host.get(), data, count * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    return DumpFunctor<util::ThreadPoolDevice, T>()(host.get(), n, param);
}

template <typename T>
int CopyDataFunctor<util::GpuDevice, T>::operator()(const T* source, unsigned int n, T* destination) const
{
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(T);
    if (cudaMemcpy(destination, source, bytes, cudaMemcpyDeviceToDevice) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

}  // namespace vexo_tf

VEXO_TF_DUMP_COPY_INSTANCES(util::GpuDevice);
