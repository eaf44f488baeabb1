// Status checks shared by the NUQ device sources. Macros, so that the report names the
// source and line of the call.
#ifndef VEXO_NUQ_CUDA_CHECK_H
#define VEXO_NUQ_CUDA_CHECK_H

#include "cuda_check.h"
#include "vexo_cuda.h"

namespace VexoCommon {
namespace nuq_detail {

// A launch is done when the device has run it: a fault inside the kernel surfaces here.
inline cudaError_t Synced(cudaError_t launch)
{
    return launch != cudaSuccess ? launch : cudaDeviceSynchronize();
}

}  // namespace nuq_detail
}  // namespace VexoCommon

// The CUDA status of expr, reported when it failed; 0 on success.
#define NUQ_CHECK(expr) ::VexoCommon::checkCudaError((expr), VEXO_SOURCE_PATH, __LINE__)

// A checked launch followed by a device synchronisation; arguments as VEXO_LAUNCH.
#define NUQ_LAUNCH_SYNCED(...) NUQ_CHECK(::VexoCommon::nuq_detail::Synced(VEXO_LAUNCH_CHECKED(__VA_ARGS__)))

#endif  // VEXO_NUQ_CUDA_CHECK_H
