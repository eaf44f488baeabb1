// Device scratch owned by one functor call: freed on every way out. Device modules only.
#ifndef VEXO_TF_DEVICE_SCRATCH_H
#define VEXO_TF_DEVICE_SCRATCH_H

#include <cstddef>

#include "device_array.h"
#include "vexo_cuda.h"

namespace VexoTfOp {

template <typename T>
class DeviceScratch {
public:
    // False when the device cannot hold count elements (or their byte count overflows).
    bool Allocate(std::size_t count) { return array_.Allocate(count) == cudaSuccess; }
    T* get() const { return array_.p; }

private:
    util::DeviceArray<T> array_;
};

}  // namespace VexoTfOp

#endif  // VEXO_TF_DEVICE_SCRATCH_H
