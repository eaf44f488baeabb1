// The CUDA error check of the GPU algorithms: one report format, three result conventions.
// A failing status prints "CUDA CALL FAILED:<file>( <line>)- <error text>" on standard
// error; success prints nothing.
#ifndef VEXO_CUDA_CHECK_H
#define VEXO_CUDA_CHECK_H

#include <cuda_runtime.h>

#include "vexo_defs.h"

// Set per source by the build: the path below the product directory, without extension.
#ifndef VEXO_SOURCE_PATH
#define VEXO_SOURCE_PATH __FILE__
#endif

namespace VexoCommon {

// ARQ and NUQ sources: the status unchanged (0 on success).
VEXO_EXPORT int checkCudaError(cudaError_t err, const char* file, int line);
// DMQ balance source: the status unchanged.
VEXO_EXPORT int CheckCudaError(cudaError_t err, const char* file, int line);

}  // namespace VexoCommon

// IFMR source: 0 on success, 0xFFFF0012 on failure.
VEXO_EXPORT int CheckCudaError(cudaError_t err, const char* file, int line);

#endif  // VEXO_CUDA_CHECK_H
