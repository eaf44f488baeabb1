// What every functor of the operator layer shares: the CPU parallel split and the batch
// protocol of the calibration functors. Functors are class templates on a device tag
// (util::ThreadPoolDevice or util::GpuDevice) and an element type; each specialisation is
// explicitly instantiated and exported in the source module of its operation family.
#ifndef VEXO_TF_FUNCTOR_COMMON_H
#define VEXO_TF_FUNCTOR_COMMON_H

#if !defined(__CUDACC__)
#include <omp.h>
#endif

#include "vexo_defs.h"
#include "vexo_status.h"
#include "vexo_threads.h"
#include "vexo_types.h"

#if !defined(__CUDACC__)
// The team of a region the library opens (the library's team.h): the caller's OpenMP
// settings are read, never changed.
namespace vexo_team {
int RegionThreads();
}  // namespace vexo_team
#endif

namespace VexoTfOp {

// The contiguous share of thread t among `threads` over n elements (util::StaticShare):
// the first n % threads threads take one element more. The split is part of the result
// bits wherever a thread's share is reduced in order. A count below 1 gives every thread
// the empty range [0, 0).
struct CpuRange {
    int begin;
    int end;
};

inline CpuRange CpuSplitRange(int n, int threads, int t)
{
    if (n <= 0) {
        return {0, 0};
    }
    // Both ends lie in [0, n] for every thread of the team, so they fit an int.
    const util::Share share = util::StaticShare(static_cast<unsigned long long>(n),
        static_cast<unsigned long long>(threads), static_cast<unsigned long long>(t));
    return {static_cast<int>(share.begin), static_cast<int>(share.end)};
}

// CPU modules only: device modules are compiled without OpenMP.
#if !defined(__CUDACC__)
// Runs body(i) for i in [0, n) in one OpenMP region with the library's team (OpenMP's
// settings), each thread over its CpuSplitRange. Threads must write disjoint elements.
template <typename Body>
void ParallelForCpu(int n, Body&& body)
{
#pragma omp parallel num_threads(vexo_team::RegionThreads())
    {
        const CpuRange range = CpuSplitRange(n, omp_get_num_threads(), omp_get_thread_num());
        for (int i = range.begin; i < range.end; ++i) {
            body(i);
        }
    }
}

// The same region, handing each thread its whole range: body(begin, end).
template <typename Body>
void ParallelRangesCpu(int n, Body&& body)
{
#pragma omp parallel num_threads(vexo_team::RegionThreads())
    {
        const CpuRange range = CpuSplitRange(n, omp_get_num_threads(), omp_get_thread_num());
        if (range.begin < range.end) {
            body(range.begin, range.end);
        }
    }
}
#endif

// (i / period) mod count for i, i + 1, ...: one division where the walk starts, none per
// step. period and count must be at least 1.
struct PeriodicIndex {
    PeriodicIndex(long long i, long long period, long long count)
        : rem(i % period), index((i / period) % count), period_(period), count_(count)
    {
    }
    void Next()
    {
        if (++rem == period_) {
            rem = 0;
            if (++index == count_) {
                index = 0;
            }
        }
    }
    long long rem;
    long long index;

private:
    long long period_;
    long long count_;
};

// Batch protocol of the calibration functors: the caller owns both counters. Batches up to
// batchNum are accumulated, the batchNum-th also calibrates, later calls do nothing.
struct BatchStep {
    bool accumulate;
    bool calibrate;
};

inline BatchStep AdvanceBatch(int& batchCount, int batchNum)
{
    ++batchCount;
    return {batchCount <= batchNum, batchCount == batchNum};
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_FUNCTOR_COMMON_H
