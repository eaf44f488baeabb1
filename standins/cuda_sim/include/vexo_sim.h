// Controls of the simulated device for tests: injected failures, block order and the
// device memory still allocated. Product code never includes this header.
//
// Environment, read once at start-up:
//   VEXO_SIM_DEVICE_COUNT      number of devices (default 2; 0 means no device)
//   VEXO_SIM_DEVICE_MEMORY_MB  memory of each device (default 8192)
//   VEXO_SIM_BLOCK_ORDER       forward (default), reverse or shuffle
#ifndef VEXO_SIM_H
#define VEXO_SIM_H

#include <cstddef>

#include "cuda_runtime_api.h"

namespace vexo_sim {

// Runtime calls that can be made to fail. Allocations made by Thrust's device vectors
// are cudaMalloc calls too.
enum class Op : int { Malloc = 0, Memcpy, Memset, SetDevice, Launch };

// The nth call of op from now on (n = 1 is the next one) fails with error. A failed launch
// runs nothing; a sticky error (an illegal address, a launch failure, an assert) then
// spoils the device as a fault inside the kernel would. One pending failure per op.
VEXO_SIM_API void FailNth(Op op, unsigned long n, cudaError_t error);
VEXO_SIM_API void ClearFaults();
// True while a failure set by FailNth has not happened yet.
VEXO_SIM_API bool FaultPending(Op op);
// Calls of op since the process started.
VEXO_SIM_API unsigned long CallCount(Op op);

// Order in which the blocks of a grid (and the threads of a block) are started. Blocks run
// in parallel all the same; reverse and shuffled orders expose code that silently relies on
// block 0 running first.
enum class BlockOrder : int { Forward = 0, Reverse, Shuffled };
VEXO_SIM_API void SetBlockOrder(BlockOrder order, unsigned seed = 1);
VEXO_SIM_API BlockOrder GetBlockOrder();

struct MemoryStats {
    size_t allocations;
    size_t bytes;
};
// Live device allocations of one device, or of all devices when device is -1.
VEXO_SIM_API MemoryStats LiveDeviceMemory(int device = -1);
// True when [p, p + bytes) lies inside one live device allocation.
VEXO_SIM_API bool IsDevicePointer(const void* p, size_t bytes = 1);

// Puts the process-wide settings back: no faults, forward order.
inline void ResetControls()
{
    ClearFaults();
    SetBlockOrder(BlockOrder::Forward);
}

}  // namespace vexo_sim

#endif  // VEXO_SIM_H
