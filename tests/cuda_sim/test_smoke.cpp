/*
 * A kernel-and-Thrust check of the simulated runtime. Fill writes each element's own index, Rev
 * reverses each block's slice in place through shared memory, and the host checks the reversed
 * values. The same data then goes into a Thrust device vector whose storage is checked as device
 * memory, and its maximum is found with minmax_element.
 */
#include <gtest/gtest.h>
#include <thrust/device_vector.h>
#include <thrust/extrema.h>
#include "vexo_cuda.h"
#include "vexo_sim.h"

__global__ void Fill(int n, float* out) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = i;
}
__global__ void Rev(int n, float* data) {
    // The 512 slots match the 512-thread blocks launched below, one slot per thread.
    __shared__ float s[512];
    int t = threadIdx.x;
    int i = blockIdx.x * blockDim.x + t;
    if (i >= n) return;
    s[t] = data[i];
    __syncthreads();
    // cnt is how many elements this block holds: block 0 gets 512, and block 1 gets 1000 - 512 =
    // 488.
    int cnt = min(512, n - (int)(blockIdx.x * blockDim.x));
    // In block 1, thread 0 reads s[487], which holds element 999, so h[512] becomes 999.
    data[i] = s[cnt - 1 - t];
}
TEST(Smoke, Works) {
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1000 * sizeof(float)), cudaSuccess);
    VEXO_LAUNCH(Fill, 2, 512, 0, 1000, d);
    VEXO_LAUNCH(Rev, 2, 512, 0, 1000, d);
    std::vector<float> h(1000);
    ASSERT_EQ(cudaMemcpy(h.data(), d, 4000, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(h[0], 511); EXPECT_EQ(h[511], 0); EXPECT_EQ(h[512], 999); EXPECT_EQ(h[999], 512);
    thrust::device_vector<float> v(h.begin(), h.end());
    EXPECT_TRUE(vexo_sim::IsDevicePointer(thrust::raw_pointer_cast(v.data()), 4000));
    auto mm = thrust::minmax_element(thrust::device, v.begin(), v.end());
    EXPECT_EQ(*mm.second, 999);
    cudaFree(d);
}
