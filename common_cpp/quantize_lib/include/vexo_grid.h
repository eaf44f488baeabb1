// Launch geometry shared by every kernel launch sized by element count.
#ifndef VEXO_GRID_H
#define VEXO_GRID_H

#include "vexo_defs.h"

namespace util {

constexpr int VEXO_CUDA_NUM_THREADS = 512;

// Blocks of 512 threads that cover n elements, for counts beyond int.
VEXO_HD_INLINE unsigned long long BlocksFor(unsigned long long n)
{
    return n / VEXO_CUDA_NUM_THREADS + (n % VEXO_CUDA_NUM_THREADS != 0 ? 1u : 0u);
}

// Blocks of 512 threads for n elements. Computed in 64 bits so that n near INT_MAX
// cannot overflow; the result is the same as (n + 511) / 512 wherever that is defined.
VEXO_HD_INLINE int VEXO_GET_BLOCKS(int n)
{
    return static_cast<int>((static_cast<long long>(n) + VEXO_CUDA_NUM_THREADS - 1) / VEXO_CUDA_NUM_THREADS);
}

}  // namespace util

#endif  // VEXO_GRID_H
