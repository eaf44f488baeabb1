// A buffer in the memory a functor of the given tag works on: device memory for the GPU
// tag, host memory for the CPU tag. Filled from a host vector and read back as one.
#ifndef VEXO_TESTS_TF_TAGGED_BUFFER_H
#define VEXO_TESTS_TF_TAGGED_BUFFER_H

#include <memory>
#include <vector>

#include "sim_device_test.h"

template <typename T>
struct TagBuf {
    TagBuf(bool onGpu, const std::vector<T>& init) : gpu(onGpu), host(init)
    {
        if (gpu) {
            dev = std::make_unique<Dev<T>>(init);
        }
    }
    T* p() { return gpu ? dev->p : host.data(); }
    std::vector<T> Get() const { return gpu ? dev->Host() : host; }
    bool gpu;
    std::vector<T> host;
    std::unique_ptr<Dev<T>> dev;
};

#endif  // VEXO_TESTS_TF_TAGGED_BUFFER_H
