// Weighted k-means of NUQ on the device. It follows the literal CPU algorithm (kmeans_ref.h;
// kmeans.cpp only chooses between that one and its fast twin) and shares one piece of it,
// the seeding's median (Median). The deliberate differences: nearest centre by squared
// distance; the weight-sum floor 1e-6; per-cluster sums and seeding potentials as block tree
// sums in T, running sums as Hillis-Steele scans in T over windows of 512; the seeding step
// divided in T; the candidates per step taken from the caller's record.
#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/extrema.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "kmeans.h"
#include "nuq_cuda_check.h"
#include "nuq_kmeans_cuda.h"
#include "quant_math.h"
#include "reduce_sum_cuda.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {
namespace {

constexpr int kThreads = util::VEXO_CUDA_NUM_THREADS;
constexpr int kMaxUpdates = 200;

VEXO_DEVICE_INLINE int ThreadIndex()
{
    return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

// (a - b)^2 as the correctly rounded product in T: the value the device's pow(x, 2) and
// the CPU's square in double rounded to T both give.
template <typename T>
VEXO_HD_INLINE T Square(T a, T b)
{
    const T d = a - b;
    return d * d;
}


template <typename T>
T* Raw(thrust::device_vector<T>& v)
{
    return thrust::raw_pointer_cast(v.data());
}

}  // namespace

template <typename T>
__global__ void PowDistanceCuda(T* values, T* distances, T centre, int n)
{
    const int i = ThreadIndex();
    if (i < n) {
        distances[i] = Square(values[i], centre);
    }
}

// One block of count threads, 2 x count elements of T of dynamic shared memory: two halves
// that swap roles at every step, so no thread overwrites a value another still reads.
template <typename T>
__global__ void scan(T* in, T* out, int count)
{
    T* s = ReduceSumShared(static_cast<T*>(nullptr));
    const int t = static_cast<int>(threadIdx.x);
    const T x = t == 0 ? out[0] : in[t];
    s[t] = x;
    s[count + t] = x;
    VEXO_SYNC_THREADS();
    int from = 0;
    for (int d = 1; d < count; d *= 2) {
        const int to = count - from;
        s[to + t] = t >= d ? s[from + t - d] + s[from + t] : s[from + t];
        from = to;
        VEXO_SYNC_THREADS();
    }
    out[t] = s[from + t];
}

template <typename T>
__global__ void BreakCuda(T* cumulative, T* values, int* marks, T step, int t, int n)
{
    (void)values;
    const int i = ThreadIndex();
    if (i < n && cumulative[i] > static_cast<T>(t + 1) * step) {
        marks[i] = i;
    }
}

template <typename T>
__global__ void CalDistanceCuda(T* values, T* distances, T* candidates, T* out, int t, int n)
{
    const int i = ThreadIndex();
    if (i < n) {
        const T s = Square(values[i], candidates[t]);
        out[i] = distances[i] < s ? distances[i] : s;
    }
}

template <typename T>
__global__ void PowDistanceCuda2(T* values, T* distances, T* centres, int c, int n)
{
    const int i = ThreadIndex();
    if (i < n) {
        const T s = Square(values[i], centres[c]);
        if (!(distances[i] < s)) {
            distances[i] = s;
        }
    }
}

template <typename T>
__global__ void ClassifyCuda(unsigned int* labels, const T* values, const T* centres, int n, int k)
{
    const int i = ThreadIndex();
    if (i < n && k > 0) {
        T best = static_cast<T>(FLT_MAX);
        for (int j = 0; j < k; ++j) {
            const T d = Square(values[i], centres[j]);
            if (best > d) {
                best = d;
                labels[i] = static_cast<unsigned int>(j);
            }
        }
    }
}

template <typename T>
__global__ void MultiplyKernel(int n, T* a, T* b, T* out)
{
    const int i = ThreadIndex();
    if (i < n) {
        out[i] = a[i] * b[i];
    }
}

template <typename T>
__global__ void ReduceSumIndex(int n, T* in, T* partial, unsigned int* labels, unsigned int j)
{
    const int i = ThreadIndex();
    const T v = (i < n && labels[i] == j) ? in[i] : static_cast<T>(0);
    const T sum = BlockTreeSum(v);
    if (threadIdx.x == 0) {
        partial[blockIdx.x] = sum;
    }
}

// Trees summed side by side per barrier sweep in the cluster sums; their shared memory
// (8 x 512 elements of T) stays within the 48 KiB every device offers.
constexpr int kTreesPerSweep = 8;

// Tree q = 2 j + a sums array a (0: weighted values, 1: weights) over the elements of
// cluster j. Block b leaves its sum of tree q at rows[q * blocks + b]. Each tree adds in
// exactly the order of ReduceSumIndex; only the barriers are shared between trees.
template <typename T>
__global__ void ClusterSumsCuda(int n, const T* weighted, const T* weights, const unsigned int* labels, int trees,
    T* rows)
{
    T* s = ReduceSumShared(static_cast<T*>(nullptr));
    const int t = static_cast<int>(threadIdx.x);
    const int i = static_cast<int>(blockIdx.x) * kThreads + t;
    const unsigned int label = i < n ? labels[i] : UINT_MAX;
    const T v[2] = {i < n ? weighted[i] : static_cast<T>(0), i < n ? weights[i] : static_cast<T>(0)};
    for (int first = 0; first < trees; first += kTreesPerSweep) {
        const int count = min(kTreesPerSweep, trees - first);
        for (int g = 0; g < count; ++g) {
            const int q = first + g;
            s[g * kThreads + t] = label == static_cast<unsigned int>(q / 2) ? v[q % 2] : static_cast<T>(0);
        }
        VEXO_SYNC_THREADS();
        for (int h = kThreads / 2; h > 0; h /= 2) {
            if (t < h) {
                for (int g = 0; g < count; ++g) {
                    s[g * kThreads + t] = s[g * kThreads + t + h] + s[g * kThreads + t];
                }
            }
            VEXO_SYNC_THREADS();
        }
        if (t == 0) {
            for (int g = 0; g < count; ++g) {
                rows[static_cast<size_t>(first + g) * gridDim.x + blockIdx.x] = s[g * kThreads];
            }
        }
        VEXO_SYNC_THREADS();
    }
}

// One block: the single-block final pass of every row of count (<= 512) block sums, the
// totals into totals[q].
template <typename T>
__global__ void ClusterTotalsCuda(int count, const T* rows, int trees, T* totals)
{
    T* s = ReduceSumShared(static_cast<T*>(nullptr));
    const int t = static_cast<int>(threadIdx.x);
    for (int first = 0; first < trees; first += kTreesPerSweep) {
        const int c = min(kTreesPerSweep, trees - first);
        for (int g = 0; g < c; ++g) {
            s[g * kThreads + t] = t < count ? rows[static_cast<size_t>(first + g) * count + t] : static_cast<T>(0);
        }
        VEXO_SYNC_THREADS();
        for (int h = kThreads / 2; h > 0; h /= 2) {
            if (t < h) {
                for (int g = 0; g < c; ++g) {
                    s[g * kThreads + t] = s[g * kThreads + t + h] + s[g * kThreads + t];
                }
            }
            VEXO_SYNC_THREADS();
        }
        if (t == 0) {
            for (int g = 0; g < c; ++g) {
                totals[first + g] = s[g * kThreads];
            }
        }
        VEXO_SYNC_THREADS();
    }
}

template <typename T>
__global__ void DataCluCenterCuda(T* out, T* centres, unsigned int* labels, int n)
{
    const int i = ThreadIndex();
    if (i < n) {
        out[i] = centres[labels[i]];
    }
}

template <typename T>
int MultiScan(T* in, T* out, int n)
{
    int offset = 0;
    while (n - offset > kThreads) {
        const int err = NUQ_CHECK(VEXO_LAUNCH_CHECKED(scan<T>, 1, kThreads, 2 * kThreads * sizeof(T), in + offset,
            out + offset, kThreads));
        if (err != 0) {
            return err;
        }
        offset += kThreads - 1;
    }
    const int r = n - offset;
    if (r <= 0) {
        return 0;
    }
    return NUQ_CHECK(VEXO_LAUNCH_CHECKED(scan<T>, 1, r, 2 * static_cast<size_t>(r) * sizeof(T), in + offset,
        out + offset, r));
}

template <typename T>
int MultiSumG(int n, T* in, T* partial, unsigned int* labels, unsigned int j, T& sum)
{
    if (n <= 0) {
        sum = static_cast<T>(0);
        return 0;
    }
    const int blocks = util::VEXO_GET_BLOCKS(n);
    int err = NUQ_CHECK(VEXO_LAUNCH_CHECKED(ReduceSumIndex<T>, blocks, kThreads, kThreads * sizeof(T), n, in,
        partial, labels, j));
    if (err == 0) {
        err = NUQ_CHECK(ReduceSumPasses(blocks, partial, 1));
    }
    T total = static_cast<T>(0);
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(&total, partial, sizeof(T), cudaMemcpyDeviceToHost));
    }
    if (err == 0) {
        sum = total;
    }
    return err;
}

// Both sums of every cluster with the bits of 2k MultiSumG calls, in two launches: the trees
// of one block share their barriers. sums[2 j] is cluster j's weighted sum, sums[2 j + 1]
// its weight sum. scratch holds 2k (VEXO_GET_BLOCKS(n) + 1) elements.
template <typename T>
int ClusterSums(int n, T* weighted, T* weights, unsigned int* labels, int k, T* scratch, std::vector<T>& sums)
{
    const int blocks = util::VEXO_GET_BLOCKS(n);
    const int trees = 2 * k;
    T* rows = scratch;
    T* totals = scratch + static_cast<size_t>(trees) * blocks;
    const size_t shared = static_cast<size_t>(kTreesPerSweep) * kThreads * sizeof(T);
    int err = NUQ_CHECK(VEXO_LAUNCH_CHECKED(ClusterSumsCuda<T>, blocks, kThreads, shared, n, weighted, weights,
        labels, trees, rows));
    if (err != 0) {
        return err;
    }
    if (blocks <= kThreads) {
        err = NUQ_CHECK(VEXO_LAUNCH_CHECKED(ClusterTotalsCuda<T>, 1, kThreads, shared, blocks, rows, trees, totals));
    } else {
        // More than 512 block sums: the passes of each row as MultiSumG runs them.
        for (int q = 0; q < trees && err == 0; ++q) {
            T* row = rows + static_cast<size_t>(q) * blocks;
            err = NUQ_CHECK(ReduceSumPasses(blocks, row, 1));
            if (err == 0) {
                err = NUQ_CHECK(cudaMemcpy(totals + q, row, sizeof(T), cudaMemcpyDeviceToDevice));
            }
        }
    }
    std::vector<T> host(static_cast<size_t>(trees));
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(host.data(), totals, host.size() * sizeof(T), cudaMemcpyDeviceToHost));
    }
    if (err == 0) {
        sums = std::move(host);
    }
    return err;
}

template <typename T>
int ClassifyG(ThrustParam<T>& record)
{
    return NUQ_LAUNCH_SYNCED(ClassifyCuda<T>, util::VEXO_GET_BLOCKS(record.length), kThreads, 0, record.labels,
        record.data, record.centres, record.length, record.numSteps);
}

template <typename T>
int calLoss(T& shift, int& k, thrust::device_vector<T>& centres, thrust::device_vector<T>& previous)
{
    std::vector<T> now(static_cast<size_t>(k));
    std::vector<T> before(static_cast<size_t>(k));
    const size_t bytes = static_cast<size_t>(k) * sizeof(T);
    int err = NUQ_CHECK(cudaMemcpy(now.data(), Raw(centres), bytes, cudaMemcpyDeviceToHost));
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(before.data(), Raw(previous), bytes, cudaMemcpyDeviceToHost));
    }
    if (err != 0) {
        return err;
    }
    T total = static_cast<T>(0);
    for (int j = 0; j < k; ++j) {
        total += std::fabs(now[j] - before[j]);
    }
    shift = total;
    return 0;
}

template <typename T>
void UpdateClusterCenter(std::vector<T>& weightedSums, std::vector<T>& weightSums, std::vector<T>& centres,
    unsigned int j)
{
    // 1e-6, not the CPU's 2^-23: an empty cluster moves to 0 either way.
    if (static_cast<double>(weightSums[j]) < 1e-6) {
        weightSums[j] = static_cast<T>(1);
    }
    centres[j] = weightedSums[j] / weightSums[j];
}

template <typename T>
int CalClusterCenter(ThrustParam<T>& record, thrust::device_vector<T>& centres, T* values, int k)
{
    std::vector<T> host(static_cast<size_t>(k));
    const size_t bytes = static_cast<size_t>(k) * sizeof(T);
    int err = NUQ_CHECK(cudaMemcpy(host.data(), Raw(centres), bytes, cudaMemcpyDeviceToHost));
    if (err != 0) {
        return err;
    }
    for (T& c : host) {
        c = util::RoundHalfAwayInT(c);
    }
    err = NUQ_CHECK(cudaMemcpy(Raw(centres), host.data(), bytes, cudaMemcpyHostToDevice));
    if (err == 0) {
        err = ClassifyG(record);
    }
    if (err == 0) {
        err = NUQ_LAUNCH_SYNCED(DataCluCenterCuda<T>, util::VEXO_GET_BLOCKS(record.length), kThreads, 0, values,
            Raw(centres), record.labels, record.length);
    }
    return err;
}

template <typename T>
T MedianG(std::vector<T> values)
{
    return Median(std::move(values));
}

template <typename T>
int PowDistanceCudaFun(T* values, T* distances, std::vector<T>& centres, std::vector<T>& hostValues)
{
    const int n = static_cast<int>(hostValues.size());
    return NUQ_LAUNCH_SYNCED(PowDistanceCuda<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0, values, distances,
        centres[0], n);
}

// Only the first element of the host running sum reaches the device (it seeds the scan)
// and only the last comes back (it sizes the step): the other values are never read.
template <typename T>
int CalCumuDistance(std::vector<T>& cumulative, std::vector<T>& distance, ThrustParam<T>& record,
    std::vector<T>& hostValues)
{
    const int n = static_cast<int>(hostValues.size());
    cumulative[0] = distance[0];
    int err = NUQ_CHECK(cudaMemcpy(record.cumulativeDistances, cumulative.data(), sizeof(T), cudaMemcpyHostToDevice));
    if (err == 0) {
        err = MultiScan(record.distances, record.cumulativeDistances, n);
    }
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(&cumulative[n - 1], record.cumulativeDistances + (n - 1), sizeof(T),
            cudaMemcpyDeviceToHost));
    }
    return err;
}

template <typename T>
int BreakCudaFun(ThrustParam<T>& record, T* values, T& step, int t, std::vector<T>& hostValues)
{
    const int n = static_cast<int>(hostValues.size());
    return NUQ_LAUNCH_SYNCED(BreakCuda<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0, record.cumulativeDistances,
        values, record.marks, step, t, n);
}

template <typename T>
int DealCandidateCenter(int t, int* marks, std::vector<T>& hostValues, std::vector<T>& candidates,
    thrust::device_vector<T>& deviceCandidates)
{
    const int n = static_cast<int>(hostValues.size());
    const thrust::device_ptr<int> first = thrust::device_pointer_cast(marks);
    const thrust::device_ptr<int> smallest = thrust::min_element(thrust::device, first, first + n);
    int p = n + 1;
    int err = NUQ_CHECK(cudaMemcpy(&p, thrust::raw_pointer_cast(smallest), sizeof(int), cudaMemcpyDeviceToHost));
    if (err != 0) {
        return err;
    }
    // No running sum above the threshold: the candidate keeps its value.
    if (p >= 0 && p < n) {
        candidates[t] = hostValues[p];
    }
    return NUQ_CHECK(cudaMemcpy(Raw(deviceCandidates), candidates.data(), candidates.size() * sizeof(T),
        cudaMemcpyHostToDevice));
}

template <typename T>
int CalDistanCuFun(T* values, ThrustParam<T>& record, T* deviceCandidates, int t, std::vector<T>& hostValues)
{
    const int n = static_cast<int>(hostValues.size());
    return NUQ_LAUNCH_SYNCED(CalDistanceCuda<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0, values, record.distances,
        deviceCandidates, record.candidateDistances, t, n);
}

template <typename T>
int TakeNextCenter(std::vector<T>& potentials, int i, std::vector<T>& hostCentres, std::vector<T>& candidates,
    thrust::device_vector<T>& centres)
{
    size_t b = 0;
    for (size_t t = 1; t < potentials.size(); ++t) {
        if (potentials[t] < potentials[b]) {
            b = t;
        }
    }
    hostCentres[i] = candidates[b];
    return NUQ_CHECK(cudaMemcpy(Raw(centres), hostCentres.data(), hostCentres.size() * sizeof(T),
        cudaMemcpyHostToDevice));
}

template <typename T>
int PowDistanceCuda2Fun(ThrustParam<T>& record, int i, std::vector<T>& hostValues)
{
    const int n = static_cast<int>(hostValues.size());
    return NUQ_LAUNCH_SYNCED(PowDistanceCuda2<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0, record.data,
        record.distances, record.centres, i, n);
}

namespace {

// The seeding as KmeansInitG runs it; a failing step's status comes back unchanged.
template <typename T>
int Seed(std::vector<T>& values, ThrustParam<T>& record, thrust::device_vector<T>& centres)
{
    const int n = record.length;
    const int k = static_cast<int>(centres.size());
    const int m = record.numCandidates;
    const size_t bytes = static_cast<size_t>(n) * sizeof(T);
    std::vector<T> hostValues(static_cast<size_t>(n));
    int err = NUQ_CHECK(cudaMemcpy(hostValues.data(), record.data, bytes, cudaMemcpyDeviceToHost));
    if (err != 0) {
        return err;
    }
    std::vector<T> hostCentres(static_cast<size_t>(k), static_cast<T>(0));
    hostCentres[0] = MedianG(values);
    err = NUQ_CHECK(cudaMemcpy(Raw(centres), hostCentres.data(), hostCentres.size() * sizeof(T),
        cudaMemcpyHostToDevice));
    if (err == 0) {
        err = NUQ_CHECK(cudaMemset(record.candidateDistances, 0, bytes));
    }
    if (err == 0) {
        err = PowDistanceCudaFun(record.data, record.distances, hostCentres, hostValues);
    }
    if (err != 0) {
        return err;
    }
    std::vector<T> distance(static_cast<size_t>(n));
    std::vector<T> cumulative(static_cast<size_t>(n), static_cast<T>(0));
    std::vector<T> candidates(static_cast<size_t>(m), static_cast<T>(0));
    std::vector<T> potentials(static_cast<size_t>(m), static_cast<T>(0));
    const std::vector<int> unmarked(static_cast<size_t>(n), n + 1);
    thrust::device_vector<T> deviceCandidates(static_cast<size_t>(m), static_cast<T>(0));
    // Of the host distances only the first element is ever read: it seeds the running sum.
    err = NUQ_CHECK(cudaMemcpy(distance.data(), record.distances, sizeof(T), cudaMemcpyDeviceToHost));
    for (int i = 1; i < k && err == 0; ++i) {
        err = CalCumuDistance(cumulative, distance, record, hostValues);
        if (err != 0) {
            break;
        }
        T step = cumulative[static_cast<size_t>(n) - 1] / static_cast<T>(m + 1);
        for (int t = 0; t < m && err == 0; ++t) {
            err = NUQ_CHECK(cudaMemcpy(record.marks, unmarked.data(), static_cast<size_t>(n) * sizeof(int),
                cudaMemcpyHostToDevice));
            if (err == 0) {
                err = BreakCudaFun(record, record.data, step, t, hostValues);
            }
            if (err == 0) {
                err = DealCandidateCenter(t, record.marks, hostValues, candidates, deviceCandidates);
            }
            if (err == 0) {
                err = CalDistanCuFun(record.data, record, Raw(deviceCandidates), t, hostValues);
            }
            // A tree sum has a fixed order, so the choice below is the same on every run.
            if (err == 0) {
                err = NUQ_CHECK(MultiPassSum(n, record.candidateDistances, &potentials[static_cast<size_t>(t)]));
            }
        }
        if (err == 0) {
            err = TakeNextCenter(potentials, i, hostCentres, candidates, centres);
        }
        if (err != 0 || i + 1 == k) {
            break;
        }
        err = PowDistanceCuda2Fun(record, i, hostValues);
        if (err == 0) {
            err = NUQ_CHECK(cudaMemcpy(distance.data(), record.distances, sizeof(T), cudaMemcpyDeviceToHost));
        }
    }
    if (err != 0) {
        return err;
    }
    return NUQ_CHECK(cudaMemcpy(Raw(centres), hostCentres.data(), hostCentres.size() * sizeof(T),
        cudaMemcpyHostToDevice));
}

}  // namespace

template <typename T>
int KmeansInitG(std::vector<T>& values, ThrustParam<T>& record, thrust::device_vector<T>& centres)
{
    if (record.length < 1 || centres.empty() || record.numCandidates < 1 ||
        values.size() != static_cast<size_t>(record.length)) {
        VEXO_ERROR("%d values, %zu host values, %zu centres and %d candidates: need as many host values as "
            "values, at least one of each.", record.length, values.size(), centres.size(), record.numCandidates);
        return util::BAD_PARAMETERS;
    }
    const int err = Seed(values, record, centres);
    if (err != 0) {
        VEXO_ERROR("Init failed!");
    }
    return err;
}

template <typename T>
int KmeansG(std::vector<T>& values, ThrustParam<T>& record, T* data, int k, std::vector<T>& clusters)
{
    const int n = record.length;
    if (n < 1 || k < 1 || clusters.size() < static_cast<size_t>(k) || values.size() != static_cast<size_t>(n) ||
        data != record.data) {
        VEXO_ERROR("n = %d, k = %d, %zu clusters, %zu host values: need n, k >= 1, k clusters, n host values "
            "and the record's data.", n, k, clusters.size(), values.size());
        return util::BAD_PARAMETERS;
    }
    thrust::device_vector<T> centres(static_cast<size_t>(k), static_cast<T>(0));
    std::vector<T> mirror(static_cast<size_t>(k), static_cast<T>(0));
    record.centres = Raw(centres);
    const size_t centreBytes = static_cast<size_t>(k) * sizeof(T);
    // Labels start at 0 as on the CPU: an element no centre is nearer than FLT_MAX to
    // keeps a valid index.
    int err = NUQ_CHECK(cudaMemset(record.labels, 0, static_cast<size_t>(n) * sizeof(unsigned int)));
    if (err != 0) {
        return err;
    }
    err = KmeansInitG(values, record, centres);
    if (err != 0) {
        return err;
    }
    thrust::device_vector<T> previous(static_cast<size_t>(k), static_cast<T>(0));
    std::vector<T> weightedSums(static_cast<size_t>(k));
    std::vector<T> weightSums(static_cast<size_t>(k));
    std::vector<T> sums;
    thrust::device_vector<T> sumScratch(2 * static_cast<size_t>(k) * (static_cast<size_t>(util::VEXO_GET_BLOCKS(n)) + 1));
    for (int iteration = 0; iteration < kMaxUpdates; ++iteration) {
        err = ClassifyG(record);
        if (err == 0) {
            err = NUQ_CHECK(cudaMemcpy(mirror.data(), Raw(centres), centreBytes, cudaMemcpyDeviceToHost));
        }
        T shift = static_cast<T>(0);
        if (err == 0) {
            err = calLoss(shift, k, centres, previous);
        }
        if (err != 0) {
            return err;
        }
        if (static_cast<double>(shift) < 1e-6) {
            break;
        }
        err = NUQ_CHECK(cudaMemcpy(Raw(previous), Raw(centres), centreBytes, cudaMemcpyDeviceToDevice));
        if (err == 0) {
            err = NUQ_LAUNCH_SYNCED(MultiplyKernel<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0, n, data,
                record.weights, record.weightedData);
        }
        // The 2k per-cluster reductions in one go, bit for bit those of MultiSumG.
        if (err == 0) {
            err = ClusterSums(n, record.weightedData, record.weights, record.labels, k, Raw(sumScratch), sums);
        }
        for (int j = 0; j < k && err == 0; ++j) {
            weightedSums[j] = sums[2 * static_cast<size_t>(j)];
            weightSums[j] = sums[2 * static_cast<size_t>(j) + 1];
            UpdateClusterCenter(weightedSums, weightSums, mirror, static_cast<unsigned int>(j));
        }
        if (err == 0) {
            err = NUQ_CHECK(cudaMemcpy(Raw(centres), mirror.data(), centreBytes, cudaMemcpyHostToDevice));
        }
        if (err != 0) {
            return err;
        }
    }
    err = CalClusterCenter(record, centres, data, k);
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(mirror.data(), Raw(centres), centreBytes, cudaMemcpyDeviceToHost));
    }
    if (err != 0) {
        return err;
    }
    std::copy(mirror.begin(), mirror.end(), clusters.begin());
    return 0;
}

#define VEXO_INSTANTIATE_NUQ_KMEANS_GPU(T)                                                                        \
    template int KmeansG<T>(std::vector<T>&, ThrustParam<T>&, T*, int, std::vector<T>&);                         \
    template int KmeansInitG<T>(std::vector<T>&, ThrustParam<T>&, thrust::device_vector<T>&);                    \
    template int ClassifyG<T>(ThrustParam<T>&);                                                                  \
    template int calLoss<T>(T&, int&, thrust::device_vector<T>&, thrust::device_vector<T>&);                     \
    template int MultiSumG<T>(int, T*, T*, unsigned int*, unsigned int, T&);                                     \
    template void UpdateClusterCenter<T>(std::vector<T>&, std::vector<T>&, std::vector<T>&, unsigned int);       \
    template int CalClusterCenter<T>(ThrustParam<T>&, thrust::device_vector<T>&, T*, int);                       \
    template T MedianG<T>(std::vector<T>);                                                                       \
    template int PowDistanceCudaFun<T>(T*, T*, std::vector<T>&, std::vector<T>&);                                \
    template int CalCumuDistance<T>(std::vector<T>&, std::vector<T>&, ThrustParam<T>&, std::vector<T>&);         \
    template int BreakCudaFun<T>(ThrustParam<T>&, T*, T&, int, std::vector<T>&);                                 \
    template int DealCandidateCenter<T>(int, int*, std::vector<T>&, std::vector<T>&, thrust::device_vector<T>&); \
    template int CalDistanCuFun<T>(T*, ThrustParam<T>&, T*, int, std::vector<T>&);                               \
    template int TakeNextCenter<T>(std::vector<T>&, int, std::vector<T>&, std::vector<T>&,                       \
        thrust::device_vector<T>&);                                                                             \
    template int PowDistanceCuda2Fun<T>(ThrustParam<T>&, int, std::vector<T>&);                                  \
    template int MultiScan<T>(T*, T*, int);                                                                     \
    template int ClusterSums<T>(int, T*, T*, unsigned int*, int, T*, std::vector<T>&);

VEXO_INSTANTIATE_NUQ_KMEANS_GPU(float)
VEXO_INSTANTIATE_NUQ_KMEANS_GPU(double)

}  // namespace VexoCommon
