// Read before every source that uses the simulated device (the build force-includes it):
// Thrust runs on its OpenMP backend here, and its device vectors must take their memory
// from cudaMalloc so that the runtime knows it as device memory, as it does on a GPU.
#ifndef VEXO_SIM_PRELUDE_H
#define VEXO_SIM_PRELUDE_H

#ifdef __cplusplus
#include <thrust/detail/config.h>
#include <thrust/mr/fancy_pointer_resource.h>
#include <thrust/mr/new.h>
#include <thrust/system/detail/bad_alloc.h>
#include <thrust/system/omp/memory_resource.h>

#include "cuda_runtime_api.h"

THRUST_NAMESPACE_BEGIN
namespace mr {

// The OpenMP system's device memory resource, backed by the simulated device.
template <>
class fancy_pointer_resource<new_delete_resource, thrust::omp::pointer<void>> final
    : public memory_resource<thrust::omp::pointer<void>> {
public:
    using Pointer = thrust::omp::pointer<void>;
    fancy_pointer_resource() = default;
    explicit fancy_pointer_resource(new_delete_resource*) {}

    Pointer do_allocate(std::size_t bytes, std::size_t) override
    {
        void* p = nullptr;
        const cudaError_t e = cudaMalloc(&p, bytes);
        if (e != cudaSuccess) {
            // As on the GPU: the failure is thrown, not left behind as the last error.
            (void)cudaGetLastError();
            throw thrust::system::detail::bad_alloc(cudaGetErrorString(e));
        }
        return Pointer(p);
    }

    void do_deallocate(Pointer p, std::size_t, std::size_t) override { (void)cudaFree(p.get()); }
};

}  // namespace mr
THRUST_NAMESPACE_END
#endif  // __cplusplus

#endif  // VEXO_SIM_PRELUDE_H
