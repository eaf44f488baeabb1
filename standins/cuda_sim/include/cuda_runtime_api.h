// Host API of the simulated CUDA runtime: the slice of the runtime this project calls,
// with the runtime's error numbers and texts. Device memory lives in host memory but is
// tracked, so a pointer that is not inside a live device allocation is refused where the
// runtime would refuse it.
#ifndef VEXO_SIM_CUDA_RUNTIME_API_H
#define VEXO_SIM_CUDA_RUNTIME_API_H

#include <cstddef>

#define VEXO_SIM_CUDA 1
// The runtime release whose behaviour is modelled (major * 1000 + minor * 10).
#define CUDART_VERSION 12000

#define VEXO_SIM_API __attribute__((visibility("default")))

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorAssert = 710,
    cudaErrorHardwareStackError = 714,
    cudaErrorIllegalInstruction = 715,
    cudaErrorMisalignedAddress = 716,
    cudaErrorInvalidAddressSpace = 717,
    cudaErrorInvalidPc = 718,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaLimit {
    cudaLimitStackSize = 0,
    cudaLimitPrintfFifoSize = 1,
    cudaLimitMallocHeapSize = 2,
};

// Only the default stream exists; a stream handle is accepted and must be null.
typedef struct VexoSimStream* cudaStream_t;

// The built-in vector types, with the device's alignment.
#define VEXO_SIM_VECTOR_TYPES(name, T, a2, a4)            \
    struct name##1 { T x; };                              \
    struct alignas(a2) name##2 { T x, y; };               \
    struct name##3 { T x, y, z; };                        \
    struct alignas(a4) name##4 { T x, y, z, w; };
VEXO_SIM_VECTOR_TYPES(char, signed char, 2, 4)
VEXO_SIM_VECTOR_TYPES(uchar, unsigned char, 2, 4)
VEXO_SIM_VECTOR_TYPES(short, short, 4, 8)
VEXO_SIM_VECTOR_TYPES(ushort, unsigned short, 4, 8)
VEXO_SIM_VECTOR_TYPES(int, int, 8, 16)
VEXO_SIM_VECTOR_TYPES(uint, unsigned int, 8, 16)
VEXO_SIM_VECTOR_TYPES(long, long, 16, 16)
VEXO_SIM_VECTOR_TYPES(ulong, unsigned long, 16, 16)
VEXO_SIM_VECTOR_TYPES(longlong, long long, 16, 16)
VEXO_SIM_VECTOR_TYPES(ulonglong, unsigned long long, 16, 16)
VEXO_SIM_VECTOR_TYPES(float, float, 8, 16)
VEXO_SIM_VECTOR_TYPES(double, double, 16, 16)
#undef VEXO_SIM_VECTOR_TYPES

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

extern "C" {
VEXO_SIM_API cudaError_t cudaMalloc(void** devPtr, size_t size);
VEXO_SIM_API cudaError_t cudaFree(void* devPtr);
VEXO_SIM_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
VEXO_SIM_API cudaError_t cudaMemset(void* devPtr, int value, size_t count);
VEXO_SIM_API cudaError_t cudaGetLastError(void);
VEXO_SIM_API cudaError_t cudaPeekAtLastError(void);
VEXO_SIM_API cudaError_t cudaDeviceSynchronize(void);
VEXO_SIM_API cudaError_t cudaDeviceReset(void);
VEXO_SIM_API cudaError_t cudaDeviceSetLimit(enum cudaLimit limit, size_t value);
VEXO_SIM_API cudaError_t cudaDeviceGetLimit(size_t* value, enum cudaLimit limit);
VEXO_SIM_API const char* cudaGetErrorString(cudaError_t error);
VEXO_SIM_API const char* cudaGetErrorName(cudaError_t error);
VEXO_SIM_API cudaError_t cudaGetDevice(int* device);
VEXO_SIM_API cudaError_t cudaSetDevice(int device);
VEXO_SIM_API cudaError_t cudaGetDeviceCount(int* count);
}

// Typed convenience overload, as the runtime's C++ header has it.
template <typename T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size)
{
    return ::cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}

#endif  // VEXO_SIM_CUDA_RUNTIME_API_H
