// A device allocation owned by one call: freed on every way out, exceptions included.
// For CUDA sources and the host code that runs them.
#ifndef VEXO_DEVICE_ARRAY_H
#define VEXO_DEVICE_ARRAY_H

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace util {

template <typename T>
struct DeviceArray {
    T* p = nullptr;

    DeviceArray() = default;
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    ~DeviceArray()
    {
        if (p != nullptr) {
            (void)cudaFree(p);
        }
    }

    // count elements, and one for none, so that p is a live device pointer either way. A
    // byte count beyond size_t fails as an allocation the device cannot hold, without a
    // runtime call (so without a last error).
    cudaError_t Allocate(std::size_t count)
    {
        if (count > SIZE_MAX / sizeof(T)) {
            return cudaErrorMemoryAllocation;
        }
        return cudaMalloc(reinterpret_cast<void**>(&p), (count == 0 ? 1 : count) * sizeof(T));
    }
};

}  // namespace util

#endif  // VEXO_DEVICE_ARRAY_H
