// Compiler glue shared by host code, device code and the exported C ABI.
#ifndef VEXO_DEFS_H
#define VEXO_DEFS_H

// The same inline arithmetic is compiled for the host (g++) and the device (nvcc).
#if defined(__CUDACC__)
#define VEXO_HD __host__ __device__
#define VEXO_HD_INLINE __host__ __device__ __forceinline__
#else
#define VEXO_HD
#define VEXO_HD_INLINE inline
#endif

// Libraries are built with hidden visibility; only what carries this leaves them.
#define VEXO_EXPORT __attribute__((visibility("default")))
#define VEXO_C_EXPORT extern "C" VEXO_EXPORT

#endif  // VEXO_DEFS_H
