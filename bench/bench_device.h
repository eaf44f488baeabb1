// Device copies of host data for the benchmarks of device code.
#ifndef VEXO_BENCH_DEVICE_H
#define VEXO_BENCH_DEVICE_H

#include <cstddef>
#include <vector>

#include "vexo_cuda.h"

// A device copy of host, freed on scope exit.
template <typename T>
struct DeviceArray {
    explicit DeviceArray(const std::vector<T>& host) : n(host.size())
    {
        cudaMalloc(reinterpret_cast<void**>(&p), n * sizeof(T));
        cudaMemcpy(p, host.data(), n * sizeof(T), cudaMemcpyHostToDevice);
    }
    ~DeviceArray() { cudaFree(p); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    T* p = nullptr;
    std::size_t n;
};

#endif  // VEXO_BENCH_DEVICE_H
