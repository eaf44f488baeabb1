// Compiler glue shared by host code, device code and the exported C ABI.
#ifndef VEXO_DEFS_H
#define VEXO_DEFS_H

// The library's units compiled for a wider instruction set keep private copies of the
// shared inline helpers: the linker keeps one copy of an external inline function for the
// whole library, and if it kept theirs, every processor would run their instructions.
#if defined(VEXO_ISA_UNIT)
#define VEXO_INLINE static inline
#else
#define VEXO_INLINE inline
#endif

// The same inline arithmetic is compiled for the host (g++) and the device (nvcc).
#if defined(__CUDACC__)
#define VEXO_HD __host__ __device__
#define VEXO_HD_INLINE __host__ __device__ __forceinline__
#else
#define VEXO_HD
#define VEXO_HD_INLINE VEXO_INLINE
#endif

// Libraries are built with hidden visibility; only what carries this leaves them.
#define VEXO_EXPORT __attribute__((visibility("default")))
#define VEXO_C_EXPORT extern "C" VEXO_EXPORT

#endif  // VEXO_DEFS_H
