// The simulated runtime's host API: errors, device memory, devices, injected failures.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrust/device_vector.h>

#include "vexo_cuda.h"
#include "vexo_sim.h"

namespace {

// SetUp resets the controls before any runtime call, so a fault left armed by an earlier test
// cannot hit the cudaSetDevice. It then clears any last error and takes a snapshot of live
// allocations. TearDown resets again and compares the allocation count with that snapshot.
class Runtime : public testing::Test {
protected:
    void SetUp() override
    {
        vexo_sim::ResetControls();
        // Each test starts on device 0, the same device the snapshot is taken on.
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        (void)cudaGetLastError();
        before_ = vexo_sim::LiveDeviceMemory();
    }
    void TearDown() override
    {
        vexo_sim::ResetControls();
        const vexo_sim::MemoryStats after = vexo_sim::LiveDeviceMemory();
        // Only the counts are compared, so the bytes of freed and reallocated blocks do not
        // matter.
        EXPECT_EQ(after.allocations, before_.allocations) << "device memory leaked by the test";
        (void)cudaGetLastError();
    }
    vexo_sim::MemoryStats before_{};
};

// Threads whose global index is n or more write nothing, so a grid larger than n leaves the memory
// past n untouched.
__global__ void Store(int n, int* out, int value)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) {
        out[i] = value;
    }
}

// The table pins both the numeric value and the message text of each error.
TEST_F(Runtime, ErrorTextsAndNumbers)
{
    const struct {
        cudaError_t error;
        int number;
        const char* text;
    } cases[] = {
        {cudaSuccess, 0, "no error"},
        {cudaErrorInvalidValue, 1, "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "out of memory"},
        {cudaErrorInvalidConfiguration, 9, "invalid configuration argument"},
        {cudaErrorInvalidMemcpyDirection, 21, "invalid copy direction for memcpy"},
        {cudaErrorNoDevice, 100, "no CUDA-capable device is detected"},
        {cudaErrorInvalidDevice, 101, "invalid device ordinal"},
        {cudaErrorIllegalAddress, 700, "an illegal memory access was encountered"},
        {cudaErrorLaunchFailure, 719, "unspecified launch failure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.error), c.number);
        EXPECT_STREQ(cudaGetErrorString(c.error), c.text);
    }
}

TEST_F(Runtime, RejectedLaunchIsReportedOnceAndRunsNothing)
{
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
    const struct {
        const char* name;
        dim3 grid;
        dim3 block;
        size_t shared;
    } rejected[] = {
        {"zero blocks", 0, 16, 0},
        {"zero threads", 1, 0, 0},
        {"1025 threads", 1, 1025, 0},
        {"too many threads in 2-D", 1, dim3(64, 32), 0},
        {"too much shared memory", 1, 16, 48 * 1024 + 1},
    };
    // Each shape breaks one limit: at least 1 block and 1 thread, at most 1024 threads (64 x 32 =
    // 2048 in 2-D), and at most 48 KiB of shared memory.
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.name);
        // VEXO_LAUNCH takes the kernel, grid, block and shared bytes, then the kernel's own
        // arguments (n = 1, d, 7).
        VEXO_LAUNCH(Store, r.grid, r.block, r.shared, 1, d, 7);
        // Peeking twice and then reading twice shows that peeking leaves the error in place, while
        // reading returns it once and clears it.
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration) << "peeking must not clear";
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading must clear";
        // Not sticky: the device still works.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    int h = -1;
    ASSERT_EQ(cudaMemcpy(&h, d, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    // The word is still 0, so none of the rejected launches ran.
    EXPECT_EQ(h, 0);
    // Each field sits at its limit, 1024 threads and exactly 48 * 1024 shared bytes, one step
    // below the rejected shapes.
    VEXO_LAUNCH(Store, 1, 1024, 48 * 1024, 1, d, 7);  // the largest accepted shape
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(&h, d, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Runtime, CopiesNeedTheirDeviceSideInsideALiveAllocation)
{
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 8 * sizeof(float)), cudaSuccess);
    // Allocations come back aligned to 256 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 256, 0u);
    float host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float back[8] = {};
    const size_t all = sizeof(host);
    struct {
        const char* name;
        void* dst;
        const void* src;
        size_t count;
        cudaMemcpyKind kind;
        cudaError_t want;
    } cases[] = {
        {"host to device", d, host, all, cudaMemcpyHostToDevice, cudaSuccess},
        {"device interior to host", back, d + 2, 4 * sizeof(float), cudaMemcpyDeviceToHost, cudaSuccess},
        {"one byte past the end", d + 1, host, all, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"host pointer as device destination", back, host, all, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"host pointer as device source", back, host, all, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"device pointer as host source", d, d, all, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"null destination", nullptr, host, all, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"bad direction", d, host, all, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
        {"zero bytes", nullptr, nullptr, 0, cudaMemcpyHostToDevice, cudaSuccess},
        {"inferred direction", back, d, all, cudaMemcpyDefault, cudaSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.count, c.kind), c.want);
        // A failing copy also sets the last error, and reading it here clears it before the next
        // case.
        EXPECT_EQ(cudaGetLastError(), c.want);
    }
    // Holds only because the last case copied all eight values back.
    EXPECT_EQ(std::memcmp(back, host, all), 0);
    // 33 bytes overruns the 32-byte allocation.
    EXPECT_EQ(cudaMemset(d, 0, all + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(host, 0, all), cudaErrorInvalidValue);
    // d + 4 with 16 bytes ends exactly at the end of the allocation, which is accepted.
    EXPECT_EQ(cudaMemset(d + 4, 0, 4 * sizeof(float)), cudaSuccess);

    EXPECT_EQ(cudaFree(d + 1), cudaErrorInvalidValue) << "interior pointer";
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue) << "host pointer";
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "second free";
    // After a free the address is no longer known as device memory.
    EXPECT_FALSE(vexo_sim::IsDevicePointer(d));
    (void)cudaGetLastError();
}

TEST_F(Runtime, FreshDeviceMemoryIsNotZero)
{
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(float)), cudaSuccess);
    float h = 0.0f;
    ASSERT_EQ(cudaMemcpy(&h, d, sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    // Fresh allocations are filled so that a float read from them is NaN.
    EXPECT_TRUE(std::isnan(h)) << "code that reads memory it never wrote should not find zeros";
    // none starts non-null, so the check below proves that a zero-byte malloc writes nullptr.
    void* none = &h;
    EXPECT_EQ(cudaMalloc(&none, 0), cudaSuccess);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 4), cudaErrorInvalidValue);
    // 2^62 bytes cannot be allocated; the failure is also left as the last error.
    EXPECT_EQ(cudaMalloc(&none, size_t{1} << 62), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Runtime, DevicesAndThePerThreadCurrentDevice)
{
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    // The runtime exposes two devices by default.
    EXPECT_EQ(count, 2);
    // count itself is the first ordinal past the end.
    EXPECT_EQ(cudaSetDevice(count), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);

    int* onOne = nullptr;
    int otherThreadSaw = -1;
    // The current device is kept per thread: the new thread starts on 0, and its switch to 1
    // leaves the main thread on 0.
    std::thread t([&] {
        int d = -1;
        EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
        EXPECT_EQ(d, 0) << "a new thread starts on device 0";
        EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
        EXPECT_EQ(cudaMalloc(&onOne, 64), cudaSuccess);
        EXPECT_EQ(cudaGetDevice(&otherThreadSaw), cudaSuccess);
    });
    t.join();
    int mine = -1;
    ASSERT_EQ(cudaGetDevice(&mine), cudaSuccess);
    EXPECT_EQ(mine, 0);
    EXPECT_EQ(otherThreadSaw, 1);
    // The allocation made by the other thread is counted against device 1.
    EXPECT_EQ(vexo_sim::LiveDeviceMemory(1).allocations, 1u);
    EXPECT_EQ(vexo_sim::LiveDeviceMemory(1).bytes, 64u);
    // The main thread frees it while still on device 0.
    EXPECT_EQ(cudaFree(onOne), cudaSuccess);
    EXPECT_EQ(vexo_sim::LiveDeviceMemory(1).allocations, 0u);
}

TEST_F(Runtime, EachInjectedFailureHappensOnceOnItsTurn)
{
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(int)), cudaSuccess);
    int host[16] = {};
    const struct {
        vexo_sim::Op op;
        cudaError_t error;
    } cases[] = {
        {vexo_sim::Op::Malloc, cudaErrorMemoryAllocation},
        {vexo_sim::Op::Memcpy, cudaErrorInvalidValue},
        {vexo_sim::Op::Memset, cudaErrorUnknown},
        {vexo_sim::Op::SetDevice, cudaErrorInvalidDevice},
        {vexo_sim::Op::Launch, cudaErrorLaunchOutOfResources},
    };
    // Performs one call of the given operation and returns its status. A launch has no status of
    // its own, so its result is the last error.
    auto call = [&](vexo_sim::Op op) -> cudaError_t {
        switch (op) {
            case vexo_sim::Op::Malloc: {
                void* p = nullptr;
                const cudaError_t e = cudaMalloc(&p, 4);
                (void)cudaFree(p);
                return e;
            }
            case vexo_sim::Op::Memcpy: return cudaMemcpy(d, host, sizeof(host), cudaMemcpyHostToDevice);
            case vexo_sim::Op::Memset: return cudaMemset(d, 0, sizeof(host));
            case vexo_sim::Op::SetDevice: return cudaSetDevice(0);
            case vexo_sim::Op::Launch:
                VEXO_LAUNCH(Store, 1, 16, 0, 16, d, 5);
                return cudaGetLastError();
        }
        return cudaErrorUnknown;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        (void)cudaGetLastError();  // a failure stays the last error until it is read
        // Arming the fault for call 2 makes the first call succeed and the second fail; after it
        // fires, the fault is no longer pending, so the third call succeeds.
        vexo_sim::FailNth(c.op, 2, c.error);
        EXPECT_EQ(call(c.op), cudaSuccess);
        EXPECT_TRUE(vexo_sim::FaultPending(c.op));
        EXPECT_EQ(call(c.op), c.error);
        EXPECT_FALSE(vexo_sim::FaultPending(c.op));
        EXPECT_EQ(call(c.op), cudaSuccess);
    }
    // The failed launch ran nothing.
    ASSERT_EQ(cudaMemset(d, 0, sizeof(host)), cudaSuccess);
    // With n = 1 the next launch fails.
    vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorLaunchOutOfResources);
    VEXO_LAUNCH(Store, 1, 16, 0, 16, d, 5);
    ASSERT_EQ(cudaMemcpy(host, d, sizeof(host), cudaMemcpyDeviceToHost), cudaSuccess);
    // 0 rather than 5 shows the failed kernel never wrote.
    EXPECT_EQ(host[0], 0);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Runtime, StickyFailureSpoilsTheDeviceUntilReset)
{
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4), cudaSuccess);
    // Unlike the out-of-resources failure above, an illegal address is sticky.
    vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorIllegalAddress);
    VEXO_LAUNCH(Store, 1, 1, 0, 1, d, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "a sticky error cannot be cleared";
    int h = 0;
    // Every later call on device 0 reports the same error.
    EXPECT_EQ(cudaMemcpy(&h, d, 4, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    // Another device is unaffected.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Switching back makes the reset below apply to the spoiled device.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // A reset clears the error and releases the device's memory.
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The reset released d, so the test does not free it, and the TearDown count still matches.
    EXPECT_FALSE(vexo_sim::IsDevicePointer(d));
}

TEST_F(Runtime, ThrustDeviceVectorsLiveInDeviceMemory)
{
    const auto start = vexo_sim::LiveDeviceMemory();
    {
        thrust::device_vector<float> v(100, 1.5f);
        float* raw = thrust::raw_pointer_cast(v.data());
        // The two-argument check covers the whole 400-byte range, not just its start.
        EXPECT_TRUE(vexo_sim::IsDevicePointer(raw, 100 * sizeof(float)));
        float h = 0.0f;
        EXPECT_EQ(cudaMemcpy(&h, raw + 99, sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(h, 1.5f);
        EXPECT_EQ(vexo_sim::LiveDeviceMemory().allocations, start.allocations + 1);
    }
    // The vector's destructor returned its one allocation.
    EXPECT_EQ(vexo_sim::LiveDeviceMemory().allocations, start.allocations);
    // An allocation failure surfaces as an exception, as Thrust's does on a GPU, and leaves
    // no last error behind.
    vexo_sim::FailNth(vexo_sim::Op::Malloc, 1, cudaErrorMemoryAllocation);
    EXPECT_THROW(thrust::device_vector<float>(10), std::bad_alloc);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(RuntimeEnvironment, DeviceCountComesFromTheEnvironment)
{
    // The threadsafe style re-executes the test binary for each child, so the child's runtime
    // reads the variable afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process starts the runtime afresh with the variable set.
    for (int want : {0, 1, 3}) {
        SCOPED_TRACE(want);
        // Set before EXPECT_EXIT so the child inherits it.
        setenv("VEXO_SIM_DEVICE_COUNT", std::to_string(want).c_str(), 1);
        // The result comes back through the exit code. With 0 devices, the child needs the count
        // to read 0, cudaErrorNoDevice, and a failing malloc. Otherwise it needs success, a
        // working malloc, and want as the first invalid ordinal.
        EXPECT_EXIT(
            {
                int count = -1;
                const cudaError_t e = cudaGetDeviceCount(&count);
                void* p = nullptr;
                const bool allocates = cudaMalloc(&p, 4) == cudaSuccess;
                (void)cudaFree(p);
                const bool ok = count == want && (want == 0 ? e == cudaErrorNoDevice && !allocates
                                                            : e == cudaSuccess && allocates &&
                                                                  cudaSetDevice(want) == cudaErrorInvalidDevice);
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    // Unset so later death-test children do not inherit it.
    unsetenv("VEXO_SIM_DEVICE_COUNT");
}

TEST_F(Runtime, LeakedDeviceMemoryIsReportedAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with its 100 bytes still allocated, and the runtime's exit report is matched
    // against the child's stderr, with the parentheses escaped for the regex. The parent's
    // allocation count is untouched.
    EXPECT_EXIT(
        {
            void* p = nullptr;
            (void)cudaMalloc(&p, 100);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "device 0: 1 allocations \\(100 bytes\\) never freed");
}

}  // namespace
