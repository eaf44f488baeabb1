// Device buffers and a fixture for tests that run device code on the simulated device.
#ifndef VEXO_TESTS_SIM_DEVICE_TEST_H
#define VEXO_TESTS_SIM_DEVICE_TEST_H

#include <cstddef>
#include <string>
#include <vector>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "vexo_sim.h"

// A device copy of a host vector (or n uninitialised elements), freed on scope exit.
// An empty buffer still gets a live allocation, so its pointer is a valid device pointer.
template <typename T>
struct Dev {
    explicit Dev(const std::vector<T>& h) : n(h.size())
    {
        EXPECT_EQ(cudaMalloc(&p, (n == 0 ? 1 : n) * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(p, h.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    explicit Dev(std::size_t count) : n(count) { EXPECT_EQ(cudaMalloc(&p, (n == 0 ? 1 : n) * sizeof(T)), cudaSuccess); }
    ~Dev() { EXPECT_EQ(cudaFree(p), cudaSuccess); }
    Dev(const Dev&) = delete;
    Dev& operator=(const Dev&) = delete;
    std::vector<T> Host() const
    {
        std::vector<T> h(n);
        EXPECT_EQ(cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }
    T* p = nullptr;
    std::size_t n;
};

// Every test starts without injected faults and must end without leaked device memory
// or a pending launch error.
class SimDeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        vexo_sim::ResetControls();
        before_ = vexo_sim::LiveDeviceMemory().allocations;
    }
    void TearDown() override
    {
        vexo_sim::ResetControls();
        EXPECT_EQ(vexo_sim::LiveDeviceMemory().allocations, before_) << "device memory leaked";
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    std::size_t before_ = 0;
};

// Runs run() once with each of its calls of op failing in turn (the first, then the second,
// ...) until a run makes no such call fail; each failed run's result and standard error go
// to check. Faults and the error a failed call leaves behind are cleared after every run.
template <typename Run, typename Check>
unsigned FailEachInTurn(vexo_sim::Op op, cudaError_t error, Run&& run, Check&& check)
{
    for (unsigned long nth = 1;; ++nth) {
        SCOPED_TRACE(testing::Message() << "call " << nth << " of op " << static_cast<int>(op) << " fails");
        vexo_sim::FailNth(op, nth, error);
        testing::internal::CaptureStderr();
        const auto result = run();
        const std::string err = testing::internal::GetCapturedStderr();
        const bool failed = !vexo_sim::FaultPending(op);
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        if (!failed) {
            EXPECT_EQ(err, "") << "a run without failures reports nothing";
            return static_cast<unsigned>(nth - 1);
        }
        check(result, err);
    }
}

#endif  // VEXO_TESTS_SIM_DEVICE_TEST_H
