// Kernels on the simulated device: barriers, shared memory, atomics, block order, the
// device heap. Expected values come from plain host loops.
#include <omp.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "vexo_cuda.h"
#include "vexo_sim.h"

namespace {

// Owns a device buffer of n elements, optionally filled from host memory, and frees it on
// destruction; allocation and copy failures are recorded as nonfatal expectations.
template <typename T>
struct DeviceArray {
    explicit DeviceArray(size_t n, const T* init = nullptr) : size(n)
    {
        EXPECT_EQ(cudaMalloc(&ptr, n * sizeof(T)), cudaSuccess);
        if (init != nullptr) {
            EXPECT_EQ(cudaMemcpy(ptr, init, n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    ~DeviceArray() { EXPECT_EQ(cudaFree(ptr), cudaSuccess); }
    std::vector<T> Host() const
    {
        std::vector<T> h(size);
        EXPECT_EQ(cudaMemcpy(h.data(), ptr, size * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }
    T* ptr = nullptr;
    size_t size;
};

class Kernels : public testing::Test {
protected:
    // Controls are reset before and after each test, so a block order set by one test does not
    // carry into the next.
    void SetUp() override { vexo_sim::ResetControls(); }
    void TearDown() override { vexo_sim::ResetControls(); }
};

// Block tree sum in static shared memory. Threads beyond n return before the first barrier
// and count as arrived; the others meet at every level.
__global__ void BlockSums(int n, const int* in, int* out)
{
    __shared__ int s[512];
    const int t = static_cast<int>(threadIdx.x);
    const int i = static_cast<int>(blockIdx.x * blockDim.x) + t;
    // live counts the threads of this block that hold an element: with n 37 and 16 threads, block
    // 2 has 37 - 32 = 5.
    const int live = min(static_cast<int>(blockDim.x), n - static_cast<int>(blockIdx.x * blockDim.x));
    if (i >= n) {
        return;
    }
    s[t] = in[i];
    VEXO_SYNC_THREADS();
    // Rounding half up handles any width. For width 5 (half 3), threads 0 and 1 add s[3] and s[4].
    // For width 3 (half 2), thread 0 adds s[2]. For width 2, s[0] takes s[1], and width 1 ends the
    // loop.
    for (int width = live; width > 1;) {
        const int half = (width + 1) / 2;
        if (t + half < width) {
            s[t] += s[t + half];
        }
        // The barrier sits outside the if, so every live thread reaches it at each level, and the
        // next level reads only finished sums.
        VEXO_SYNC_THREADS();
        width = half;
    }
    if (t == 0) {
        out[blockIdx.x] = s[0];
    }
}

TEST_F(Kernels, BarrierWithPartialLastBlockAndEarlyReturns)
{
    // The block size stays at most 512, the size of s.
    for (int threads : {1, 16, 512}) {
        for (int n : {1, 37, 512, 1000, 5000}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << ", n " << n);
            std::vector<int> in(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                // The inputs span -500 to 512, so block sums can be negative.
                in[static_cast<size_t>(i)] = (i * 7919) % 1013 - 500;
            }
            // Ceiling division: n 1000 with 512 threads gives 2 blocks, the second holding 488
            // elements.
            const int blocks = (n + threads - 1) / threads;
            DeviceArray<int> din(in.size(), in.data());
            DeviceArray<int> dout(static_cast<size_t>(blocks));
            VEXO_LAUNCH(BlockSums, blocks, threads, 0, n, din.ptr, dout.ptr);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<int> got = dout.Host();
            for (int b = 0; b < blocks; ++b) {
                const auto first = in.begin() + b * threads;
                const auto last = in.begin() + std::min(n, (b + 1) * threads);
                ASSERT_EQ(got[static_cast<size_t>(b)], std::accumulate(first, last, 0)) << "block " << b;
            }
        }
    }
}

// sTile's size comes from the shared-memory argument of each launch; ReverseSlices is given
// threads floats.
VEXO_DYNAMIC_SHARED(float, sTile);

// Reverses each block's slice through dynamic shared memory; blocks run at the same time
// on several host threads, so any sharing between blocks would scramble the result.
__global__ void ReverseSlices(int n, float* data)
{
    const int t = static_cast<int>(threadIdx.x);
    const int base = static_cast<int>(blockIdx.x * blockDim.x);
    const int live = min(static_cast<int>(blockDim.x), n - base);
    if (t < live) {
        sTile[t] = data[base + t];
    }
    // The barrier is reached by every thread, live or not, and it orders each store before the
    // mirrored read by another thread.
    VEXO_SYNC_THREADS();
    if (t < live) {
        data[base + t] = sTile[live - 1 - t];
    }
}

TEST_F(Kernels, SharedMemoryIsPerBlock)
{
    for (auto order : {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse, vexo_sim::BlockOrder::Shuffled}) {
        vexo_sim::SetBlockOrder(order, 7);
        const int n = 100000;
        const int threads = 256;
        std::vector<float> in(n);
        // Values up to 99999 are exact in float, so the comparison can use equality.
        std::iota(in.begin(), in.end(), 0.0f);
        DeviceArray<float> d(in.size(), in.data());
        // 391 blocks; the last holds 100000 - 390 * 256 = 160 elements.
        VEXO_LAUNCH(ReverseSlices, (n + threads - 1) / threads, threads, threads * sizeof(float), n, d.ptr);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<float> got = d.Host();
        std::vector<float> want = in;
        for (int base = 0; base < n; base += threads) {
            std::reverse(want.begin() + base, want.begin() + std::min(n, base + threads));
        }
        EXPECT_EQ(got, want) << "order " << static_cast<int>(order);
    }
}

__global__ void Histogram(int n, const int* values, int* bins, float* weights, unsigned int* total)
{
    // Grid-stride loop: 300 * 512 = 153600 threads cover 262144 values, so 108544 threads handle
    // two each.
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        util::AtomicAdd(&bins[values[i]], 1);
        util::AtomicAdd(&weights[values[i]], 0.5f);
        util::AtomicAdd(total, 1u);
    }
}

TEST_F(Kernels, AtomicsUnderManyBlocks)
{
    const int n = 1 << 18;
    const int numBins = 7;
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i) {
        // Since 31 and 7 are coprime, i * 31 % 7 cycles through all seven bins.
        values[static_cast<size_t>(i)] = (i * 31) % numBins;
    }
    std::vector<int> want(numBins, 0);
    for (int v : values) {
        ++want[static_cast<size_t>(v)];
    }
    DeviceArray<int> dv(values.size(), values.data());
    const std::vector<int> zeros(numBins, 0);
    const std::vector<float> fzeros(numBins, 0.0f);
    const unsigned int uzero = 0;
    DeviceArray<int> bins(numBins, zeros.data());
    DeviceArray<float> weights(numBins, fzeros.data());
    DeviceArray<unsigned int> total(1, &uzero);
    VEXO_LAUNCH(Histogram, 300, 512, 0, n, dv.ptr, bins.ptr, weights.ptr, total.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(bins.Host(), want);
    const std::vector<float> w = weights.Host();
    for (int b = 0; b < numBins; ++b) {
        // Sums of halves stay exact far beyond these counts.
        EXPECT_EQ(w[static_cast<size_t>(b)], 0.5f * static_cast<float>(want[static_cast<size_t>(b)]));
    }
    EXPECT_EQ(total.Host()[0], static_cast<unsigned int>(n));
}

__global__ void RecordStart(int* order, int* next)
{
    if (threadIdx.x == 0) {
        // atomicAdd returns the previous count, so each block gets a distinct slot in the order
        // blocks started.
        order[atomicAdd(next, 1)] = static_cast<int>(blockIdx.x);
    }
}

TEST_F(Kernels, BlockOrderCanBeReversedOrShuffled)
{
    const int blocks = 64;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);  // one host thread makes the start order observable
    auto run = [&] {
        const int zero = 0;
        DeviceArray<int> order(blocks);
        DeviceArray<int> next(1, &zero);
        VEXO_LAUNCH(RecordStart, blocks, 32, 0, order.ptr, next.ptr);
        return order.Host();
    };
    std::vector<int> forward(blocks);
    std::iota(forward.begin(), forward.end(), 0);
    vexo_sim::SetBlockOrder(vexo_sim::BlockOrder::Forward);
    EXPECT_EQ(run(), forward);
    vexo_sim::SetBlockOrder(vexo_sim::BlockOrder::Reverse);
    EXPECT_EQ(run(), std::vector<int>(forward.rbegin(), forward.rend()));
    vexo_sim::SetBlockOrder(vexo_sim::BlockOrder::Shuffled, 3);
    const std::vector<int> shuffled = run();
    // The inequality shows that seed 3 changed the order, and the set size shows each block was
    // recorded exactly once.
    EXPECT_NE(shuffled, forward);
    EXPECT_EQ(std::set<int>(shuffled.begin(), shuffled.end()).size(), static_cast<size_t>(blocks));
    omp_set_num_threads(saved);
}

__global__ void RecordActiveLevel(int* levels)
{
    if (threadIdx.x == 0) {
        levels[blockIdx.x] = omp_get_active_level();
    }
}

TEST_F(Kernels, GridLaunchedInsideARegionRunsOnTheLaunchingThread)
{
    // Nesting allowed: the host's threads are the team there, and a grid takes no team of
    // its own inside it; outside any region its blocks take one.
    const int savedLevels = omp_get_max_active_levels();
    const int savedThreads = omp_get_max_threads();
    omp_set_max_active_levels(4);
    omp_set_num_threads(2);
    const int blocks = 64;
    // One vector per host thread, indexed by thread number, so the two threads never write the
    // same element.
    std::vector<std::vector<int>> levels(2);
#pragma omp parallel num_threads(2)
    {
        DeviceArray<int> l(blocks);
        VEXO_LAUNCH(RecordActiveLevel, blocks, 32, 0, l.ptr);
        levels[static_cast<size_t>(omp_get_thread_num())] = l.Host();
    }
    DeviceArray<int> outside(blocks);
    VEXO_LAUNCH(RecordActiveLevel, blocks, 32, 0, outside.ptr);
    omp_set_max_active_levels(savedLevels);
    omp_set_num_threads(savedThreads);
    // Level 1 everywhere means a grid inside the region added no nesting level, while the grid
    // outside it opened a level of its own.
    EXPECT_EQ(levels[0], std::vector<int>(blocks, 1));
    EXPECT_EQ(levels[1], std::vector<int>(blocks, 1));
    EXPECT_EQ(outside.Host(), std::vector<int>(blocks, 1));
}

__global__ void HeapUser(int bytes, int* ok)
{
    // Null comes back when a request exceeds the heap limit, and the kernel records that as 0.
    char* p = static_cast<char*>(VEXO_DEVICE_MALLOC(static_cast<size_t>(bytes)));
    if (p == nullptr) {
        ok[blockIdx.x] = 0;
        return;
    }
    // Writing the last byte touches the far end of the block that was handed out.
    p[bytes - 1] = 1;
    ok[blockIdx.x] = 1;
    VEXO_DEVICE_FREE(p);
}

TEST_F(Kernels, DeviceHeapIsBounded)
{
    size_t limit = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&limit, cudaLimitMallocHeapSize), cudaSuccess);
    EXPECT_EQ(limit, size_t{8} << 20);
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 4096), cudaSuccess);
    DeviceArray<int> ok(2);
    // 4096 bytes fit the 4096-byte heap exactly; the second launch asks for one byte more.
    VEXO_LAUNCH(HeapUser, 1, 1, 0, 4096, ok.ptr);
    VEXO_LAUNCH(HeapUser, 1, 1, 0, 4097, ok.ptr + 1);
    const std::vector<int> got = ok.Host();
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 0) << "a request beyond the heap gets null";
    // Restoring the 8 MiB default keeps the smaller heap out of later tests.
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, limit), cudaSuccess);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXO_TEST_TSAN 1
#endif
#endif

#ifdef VEXO_TEST_TSAN
// The block sum above with the barrier after the first store left out: thread 0 adds
// elements that other threads have not stored yet.
__global__ void BlockSumMissingBarrier(const int* in, int* out)
{
    __shared__ int s[512];
    const int t = static_cast<int>(threadIdx.x);
    // With no barrier after this store, thread t may read s[t + 256] at h 256 before that thread
    // has written it.
    s[t] = in[blockIdx.x * blockDim.x + threadIdx.x];
    for (int h = static_cast<int>(blockDim.x) / 2; h > 0; h /= 2) {
        if (t < h) {
            s[t] += s[t + h];
        }
        VEXO_SYNC_THREADS();
    }
    if (t == 0) {
        out[blockIdx.x] = s[0];
    }
}

TEST_F(Kernels, ThreadSanitizerSeesAMissingBarrier)
{
    // The threadsafe style re-executes the test binary for the death test instead of forking the
    // current multithreaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::vector<int> in(512, 1);
            DeviceArray<int> din(in.size(), in.data());
            DeviceArray<int> dout(1);
            VEXO_LAUNCH(BlockSumMissingBarrier, 1, 512, 0, din.ptr, dout.ptr);
        },
        "ThreadSanitizer: data race");
}
#endif

}  // namespace
