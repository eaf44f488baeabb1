// The CUDA error check of the GPU algorithms: one report format, three result conventions.
// A failing status prints "CUDA CALL FAILED:<file>( <line>)- <error text>" on standard
// error; success prints nothing.
#ifndef VEXO_CUDA_CHECK_H
#define VEXO_CUDA_CHECK_H

#include <cuda_runtime.h>

#include <exception>

#include "vexo_defs.h"
#include "vexo_report.h"
#include "vexo_status.h"

// Set per source by the build: the path below the product directory, without extension.
#ifndef VEXO_SOURCE_PATH
#define VEXO_SOURCE_PATH __FILE__
#endif

namespace VexoCommon {

// ARQ and NUQ sources: the status unchanged (0 on success).
VEXO_EXPORT int checkCudaError(cudaError_t err, const char* file, int line);
// DMQ balance source: the status unchanged.
VEXO_EXPORT int CheckCudaError(cudaError_t err, const char* file, int line);

// Runs f and returns its status. Nothing may be thrown across the C ABI: a failure inside
// the device library (Thrust throws when the device fails) becomes 0xFFFF0012.
template <typename F>
int CatchDeviceFailure(const char* name, F&& f)
{
    try {
        return f();
    } catch (const std::exception& e) {
        VEXO_ERROR_AS(name, "device library failure: %s", e.what());
    } catch (...) {
        VEXO_ERROR_AS(name, "device library failure.");
    }
    return util::CUDA_FAILED;
}

}  // namespace VexoCommon

// IFMR source: 0 on success, 0xFFFF0012 on failure.
VEXO_EXPORT int CheckCudaError(cudaError_t err, const char* file, int line);

namespace {

// True when err is a failure, which is then reported against line of the including source.
// Internal to each source, so that VEXO_SOURCE_PATH names the caller's file.
inline bool CudaFailed(cudaError_t err, int line)
{
    return VexoCommon::CheckCudaError(err, VEXO_SOURCE_PATH, line) != util::SUCCESS;
}

}  // namespace

#endif  // VEXO_CUDA_CHECK_H
