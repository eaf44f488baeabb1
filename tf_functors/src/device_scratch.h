// Device scratch owned by one functor call: freed on every way out. Device modules only.
#ifndef VEXO_TF_DEVICE_SCRATCH_H
#define VEXO_TF_DEVICE_SCRATCH_H

#include <cstddef>
#include <cstdint>

#include "vexo_cuda.h"

namespace VexoTfOp {

template <typename T>
class DeviceScratch {
public:
    DeviceScratch() = default;
    DeviceScratch(const DeviceScratch&) = delete;
    DeviceScratch& operator=(const DeviceScratch&) = delete;
    ~DeviceScratch()
    {
        if (p_ != nullptr) {
            (void)cudaFree(p_);
        }
    }
    // False when the device cannot hold count elements (or their byte count overflows).
    bool Allocate(std::size_t count)
    {
        if (count > SIZE_MAX / sizeof(T)) {
            return false;
        }
        return cudaMalloc(reinterpret_cast<void**>(&p_), (count == 0 ? 1 : count) * sizeof(T)) == cudaSuccess;
    }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

}  // namespace VexoTfOp

#endif  // VEXO_TF_DEVICE_SCRATCH_H
