// What every functor of the operator layer shares: the CPU parallel split and the batch
// protocol of the calibration functors. Functors are class templates on a device tag
// (util::ThreadPoolDevice or util::GpuDevice) and an element type; each specialisation is
// explicitly instantiated and exported in the source module of its operation family.
#ifndef VEXO_TF_FUNCTOR_COMMON_H
#define VEXO_TF_FUNCTOR_COMMON_H

#include "vexo_defs.h"
#include "vexo_status.h"
#include "vexo_threads.h"
#include "vexo_types.h"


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
