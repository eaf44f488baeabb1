// The checked launch of the device core: it reports the error of its own launch, never one
// an earlier caller left behind, and never launches an empty grid.
#include <gtest/gtest.h>

#include "sim_device_test.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"

namespace {

class CheckedLaunch : public SimDeviceTest {
protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        ASSERT_EQ(cudaMalloc(&d_, sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaMemset(d_, 0, sizeof(int)), cudaSuccess);
    }
    void TearDown() override
    {
        if (d_ != nullptr) {
            EXPECT_EQ(cudaFree(d_), cudaSuccess);
        }
        SimDeviceTest::TearDown();
    }
    int Stored()
    {
        int h = -1;
        EXPECT_EQ(cudaMemcpy(&h, d_, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }
    int* d_ = nullptr;
};

__global__ void Store(int* out, int value)
{
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        *out = value;
    }
}

TEST_F(CheckedLaunch, AnEmptyGridIsNotLaunchedAndLeavesNoError)
{
    for (const dim3 grid : {dim3(0), dim3(1, 0), dim3(1, 1, 0)}) {
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        EXPECT_EQ(VEXO_LAUNCH_CHECKED(Store, grid, 1, 0, d_, 1), cudaSuccess);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    }
    // The plain launch of the same grid would have left an error for a later check.
    VEXO_LAUNCH(Store, 0, 1, 0, d_, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(Stored(), 0);
}

TEST_F(CheckedLaunch, ARefusedLaunchReturnsItsOwnErrorAndLeavesNoneBehind)
{
    const struct {
        const char* what;
        unsigned block;
        cudaError_t injected;
        cudaError_t want;
    } cases[] = {
        {"bad configuration", 1025, cudaSuccess, cudaErrorInvalidConfiguration},
        {"out of resources", 1, cudaErrorLaunchOutOfResources, cudaErrorLaunchOutOfResources},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.injected != cudaSuccess) {
            vexo_sim::FailNth(vexo_sim::Op::Launch, 1, c.injected);
        }
        EXPECT_EQ(VEXO_LAUNCH_CHECKED(Store, 1, c.block, 0, d_, 5), c.want);
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
        EXPECT_EQ(Stored(), 0);
    }
}

TEST_F(CheckedLaunch, AnEarlierHandledFailureIsNotThisLaunchs)
{
    LeaveHandledFailure();
    EXPECT_EQ(VEXO_LAUNCH_CHECKED(Store, 1, 32, 0, d_, 7), cudaSuccess);
    EXPECT_EQ(Stored(), 7);
    // Nor does it hide this launch's own refusal.
    LeaveHandledFailure();
    EXPECT_EQ(VEXO_LAUNCH_CHECKED(Store, 1, 2048, 0, d_, 8), cudaErrorInvalidConfiguration);
    EXPECT_EQ(Stored(), 7);
}

TEST_F(CheckedLaunch, AStickyErrorIsReportedByEveryLaterLaunch)
{
    vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorIllegalAddress);
    EXPECT_EQ(VEXO_LAUNCH_CHECKED(Store, 1, 1, 0, d_, 9), cudaErrorIllegalAddress);
    // The device is spoilt: clearing the last error cannot make a later launch look good.
    EXPECT_EQ(VEXO_LAUNCH_CHECKED(Store, 1, 1, 0, d_, 9), cudaErrorIllegalAddress);
    EXPECT_EQ(VEXO_LAUNCH_CHECKED(Store, 1, 1, 0, d_, 9), cudaErrorIllegalAddress);
    // A reset releases the device's memory along with the error.
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    d_ = nullptr;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
