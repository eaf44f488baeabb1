// A failed host allocation in the GPU IFMR functor. The non-throwing array new of this
// executable can be told to fail once; sanitizer builds keep their own allocator, so the
// tests exist in plain builds only.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "arq_cuda.h"
#include "dump_kernel.h"
#include "ifmr_kernel.h"
#include "search_n_kernel.h"
#include "selective_mask_gen_kernel.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"
#include "vexo_status.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under AddressSanitizer or ThreadSanitizer, neither the replacement operator below nor the tests
// are compiled.
#define VEXO_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXO_OWN_ALLOCATOR 0
#endif
#endif
#ifndef VEXO_OWN_ALLOCATOR
// This default applies when neither the compiler macros nor __has_feature report a sanitizer.
#define VEXO_OWN_ALLOCATOR 1
#endif

#if VEXO_OWN_ALLOCATOR
namespace {
// This is a one-shot flag: the next non-throwing array new returns null and clears it. Tests read
// the flag back to learn whether that allocation was ever attempted.
std::atomic<bool> failNextNothrowArray{false};
// When set to k > 0, the k-th non-throwing array new from now on fails.
std::atomic<int> nothrowArrayCountdown{0};
}  // namespace

// Same allocator as the library's default (malloc), so the default delete[] frees it.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    // exchange reads and clears the flag in one step, so only one allocation fails per arming.
    if (failNextNothrowArray.exchange(false)) {
        return nullptr;
    }
    // The load check leaves the counter alone while it is unarmed. fetch_sub returns the old
    // value, so with a countdown of 2 the first call drops it to 1 and succeeds, while the second
    // sees 1, returns null and leaves 0. Tests assert 0 afterwards to prove the failing allocation
    // was reached.
    if (nothrowArrayCountdown.load() > 0 && nothrowArrayCountdown.fetch_sub(1) == 1) {
        return nullptr;
    }
    // A zero-byte request still gets a distinct non-null pointer, as a successful operator new
    // must return.
    return std::malloc(size == 0 ? 1 : size);
}
#endif

// Not built where a sanitizer owns the allocator: there is nothing to make fail.
#if VEXO_OWN_ALLOCATOR
namespace {

TEST(HostAllocation, GpuIfmrBatchBufferThatCannotBeAllocatedIsACopyFailure)
{
    std::vector<float> batch(256, 0.5f);
    float* dev = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev), batch.size() * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dev, batch.data(), batch.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    VexoTfOp::InputParam<float> input;
    input.count = 256;
    input.data = dev;
    VexoTfOp::DataQuantParam<float> quant;
    int batchCount = 0;
    int batchNum = 2;
    const unsigned long copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
    // Armed immediately before the call, the flag makes the functor's first non-throwing array new
    // fail.
    failNextNothrowArray = true;
    const int ret = VexoTfOp::QuantIfmrFunctor<util::GpuDevice, float>()(
        vexo_tf::IfmrParam{0, 8, true, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f}, batchCount, batchNum, input, quant);
    // consumed is true only if the functor actually made a non-throwing array allocation.
    const bool consumed = !failNextNothrowArray.exchange(false);
    EXPECT_TRUE(consumed);
    // Tested before any copy into it is tried.
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Memcpy), copies);
    EXPECT_EQ(ret, util::COPY_FAILED);
    EXPECT_TRUE(input.accumulated.empty());
    // With batchNum 2 this is the first of two calls. The counter still advances to 1 even though
    // the failed step stored nothing in accumulated.
    EXPECT_EQ(batchCount, 1);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST(HostAllocation, GpuDumpWithoutAHostBufferReturns13BeforeAnyCopy)
{
    int* dev = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev), 4 * sizeof(int)), cudaSuccess);
    const unsigned long copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
    // A countdown of 1 fails the first non-throwing array new inside DumpFunctor. Asserting 0
    // afterwards shows that allocation was reached.
    nothrowArrayCountdown = 1;
    const int ret = vexo_tf::DumpFunctor<util::GpuDevice, int>()(dev, 4,
        vexo_tf::DumpParam{"/nonexistent-vexo-dir", "x", 0, {4.0f}, 1});
    EXPECT_EQ(nothrowArrayCountdown.exchange(0), 0);
    EXPECT_EQ(ret, util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Memcpy), copies);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST(HostAllocation, GpuSearchNWithoutABatchBufferReturns13AndAddsNothing)
{
    float* dev = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev), 4 * sizeof(float)), cudaSuccess);
    // input.perChannel holds two empty lists; both are checked to stay empty after the refused
    // call.
    VexoTfOp::Param param{{1, 2, 1, 2}, true, "NCHW"};
    VexoTfOp::SearchnInputParam<float> input{};
    input.perChannel.resize(2);
    input.count = 4;
    input.data = dev;
    VexoTfOp::SearchnQuantParam<float> quant{};
    int batchCount = 0;
    int batchNum = 2;
    const unsigned long copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
    failNextNothrowArray = true;
    const int ret = VexoTfOp::SearchNFunctor<util::GpuDevice, float>()(param, batchCount, batchNum, input, quant);
    EXPECT_FALSE(failNextNothrowArray.exchange(false));
    EXPECT_EQ(ret, util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Memcpy), copies);
    EXPECT_EQ(batchCount, 1);
    EXPECT_TRUE(input.perChannel[0].empty() && input.perChannel[1].empty());
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

// The channel mask's host copy, then the kept list: 13 each time, nothing written, nothing
// left on the device.
TEST(HostAllocation, GpuSelectiveMaskWithoutHostBuffersReturns13)
{
    const std::vector<float> ones(8, 1.0f);
    float* buffers[4] = {};
    for (float*& b : buffers) {
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&b), ones.size() * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(b, ones.data(), ones.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // This baseline is taken after the four buffers exist. Every failure path must release any
    // device scratch it took, so the live count returns to this value.
    const size_t live = vexo_sim::LiveDeviceMemory().allocations;
    // A countdown of 1 fails the first host array and 2 fails the second. It is reset to 0 after
    // each pass so a leftover count cannot leak into the next call.
    for (int nth : {1, 2}) {
        nothrowArrayCountdown = nth;
        const int ret = SelectiveMaskGenKernel::ComputeMask<util::GpuDevice, float>()(buffers[0], buffers[1],
            buffers[2], SelectiveMaskGenKernel::SelectivePruneParam{1, 4, 2, {1, 8}}, buffers[3]);
        EXPECT_EQ(nothrowArrayCountdown.exchange(0), 0);
        EXPECT_EQ(ret, util::NO_DATA_OR_ALLOC_FAILED);
        EXPECT_EQ(vexo_sim::LiveDeviceMemory().allocations, live);
        std::vector<float> out(8);
        ASSERT_EQ(cudaMemcpy(out.data(), buffers[3], out.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        // The output buffer was pre-filled with ones, so still reading ones shows the refused call
        // wrote nothing.
        EXPECT_EQ(out, ones);
    }
    for (float* b : buffers) {
        EXPECT_EQ(cudaFree(b), cudaSuccess);
    }
}

TEST(HostAllocation, GpuArqWithoutHostScratchReturns13BeforeAnyDeviceWork)
{
    // Entry 0 calls ArqQuantDoublePythonGPU and entry 1 calls QuantRealDoublePythonGPU.
    for (int entry = 0; entry < 2; ++entry) {
        for (int nth : {1, 2}) {
            if (entry == 1 && nth == 2) {
                continue;  // the codes take one host array
            }
            SCOPED_TRACE(testing::Message() << "entry " << entry << ", allocation " << nth);
            std::vector<double> data = {1.0, -2.0, 0.5, 4.0};
            // The sentinels -7 for scale and offset and 5 for out show that nothing was written.
            float scale[2] = {-7.0f, 0.0f};
            int offset[2] = {-7, 0};
            char out[4] = {5, 5, 5, 5};
            // An unchanged Malloc count shows no device allocation happened before the refusal.
            const unsigned long allocations = vexo_sim::CallCount(vexo_sim::Op::Malloc);
            nothrowArrayCountdown = nth;
            // Output printed during the call is captured and discarded so it stays out of the test
            // log.
            testing::internal::CaptureStdout();
            const int ret = entry == 0
                ? ArqQuantDoublePythonGPU(data.data(), 4, {8, true, false}, {2, scale}, {2, offset})
                : QuantRealDoublePythonGPU(data.data(), 4, {2, scale}, {2, offset}, 8, out);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(nothrowArrayCountdown.exchange(0), 0);
            EXPECT_EQ(ret, util::NO_DATA_OR_ALLOC_FAILED);
            EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Malloc), allocations);
            EXPECT_EQ(data, (std::vector<double>{1.0, -2.0, 0.5, 4.0}));
            EXPECT_EQ(scale[0], -7.0f);
            EXPECT_EQ(offset[0], -7);
            EXPECT_EQ(out[0], 5);
        }
    }
}

}  // namespace
#endif  // VEXO_OWN_ALLOCATOR
