#include "cuda_check.h"

#include <cstdio>

#include "vexo_status.h"

namespace {

void ReportCudaFailure(cudaError_t err, const char* file, int line)
{
    std::fprintf(stderr, "CUDA CALL FAILED:%s( %d)- %s\n", file, line, cudaGetErrorString(err));
    std::fflush(stderr);
}

}  // namespace

namespace VexoCommon {

int checkCudaError(cudaError_t err, const char* file, int line)
{
    if (err != cudaSuccess) {
        ReportCudaFailure(err, file, line);
    }
    return static_cast<int>(err);
}

int CheckCudaError(cudaError_t err, const char* file, int line)
{
    return checkCudaError(err, file, line);
}

}  // namespace VexoCommon

int CheckCudaError(cudaError_t err, const char* file, int line)
{
    return VexoCommon::checkCudaError(err, file, line) == 0 ? util::SUCCESS : util::CUDA_FAILED;
}
