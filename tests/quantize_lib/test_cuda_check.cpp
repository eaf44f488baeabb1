// The CUDA error check: its report and its three result conventions.
#include <string>

#include <gtest/gtest.h>

#include "cuda_check.h"
#include "vexo_status.h"

namespace {

TEST(CudaCheck, ReportAndResults)
{
    const char* file = "common_cpp/quantize_lib/src/arq";
    // Each entry pairs a check with what it must return on failure: the two VexoCommon checks
    // return 2, the global one util::CUDA_FAILED, and all return 0 on success.
    const struct {
        const char* name;
        int (*check)(cudaError_t, const char*, int);
        int onFailure;
    } checks[] = {
        {"VexoCommon::checkCudaError", VexoCommon::checkCudaError, 2},
        {"VexoCommon::CheckCudaError", VexoCommon::CheckCudaError, 2},
        {"::CheckCudaError", ::CheckCudaError, util::CUDA_FAILED},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        // On failure every check prints the same single report line to stderr, with the file, the
        // line in parentheses and the error text; on success it prints nothing.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.check(cudaErrorMemoryAllocation, file, 42), c.onFailure);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CUDA CALL FAILED:common_cpp/quantize_lib/src/arq( 42)- out of memory\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.check(cudaSuccess, file, 7), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

}  // namespace
