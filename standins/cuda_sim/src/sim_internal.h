// Pieces of the simulated runtime shared between the host API and the block scheduler.
#ifndef VEXO_SIM_INTERNAL_H
#define VEXO_SIM_INTERNAL_H

#include "cuda_runtime.h"
#include "vexo_sim.h"

namespace vexo_sim {
namespace detail {

// Static and dynamic shared memory of a block together may not exceed this (no opt-in).
constexpr size_t kMaxSharedBytes = 48 * 1024;

// Checks the device, injected failures and the configuration; on failure records the
// error as the last error and returns it.
cudaError_t BeginLaunch(const LaunchConfig& config);
// The calling host thread's current device.
int LaunchDevice();
// The device whose kernel the calling host thread is running, or -1 outside a kernel.
int CurrentKernelDevice();
BlockOrder CurrentBlockOrder(unsigned* seed);

}  // namespace detail
}  // namespace vexo_sim

#endif  // VEXO_SIM_INTERNAL_H
