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

// A hot host loop compiled once more for AVX2 and picked at load time where the processor
// has it: twice the lanes per instruction, the same IEEE operations (no fused multiply-add),
// so the same bits. Sanitizer builds, clang and nvcc keep the one portable version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VEXO_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VEXO_WIDE_CLONES
#endif

#endif  // VEXO_DEFS_H
