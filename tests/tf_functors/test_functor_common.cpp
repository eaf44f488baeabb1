/*
 * Checks the CPU work-splitting and batch-step helpers. CpuSplitRange must hand each thread a
 * half-open share of [0, n). ParallelForCpu must visit every index exactly once under several
 * OpenMP team sizes. AdvanceBatch must report its accumulate and calibrate flags correctly over
 * successive calls. The split checks pin exact ranges first, then the general rule for any team
 * and count. The batch check threads one counter through repeated calls, the way a functor carries
 * it between invocations.
 */
#include <atomic>
#include <climits>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "cpu_parallel.h"
#include "functor_common.h"

namespace {

// Worked case n=10 over 4 threads: 10/4 is 2 with remainder 2. Threads 0 and 1 therefore take 3
// elements and threads 2 and 3 take 2, giving [0,3), [3,6), [6,8), [8,10).
TEST(CpuSplit, RangesCoverEveryElementOnce)
{
    struct Case {
        int n;
        int threads;
        std::vector<std::pair<int, int>> ranges;
    };
    // With n=3 over 5 threads, the first three threads take one element each and the last two get
    // empty ranges sitting at 3, so begin never runs past n.
    const Case cases[] = {
        {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
        {3, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}}},  // fewer elements than threads
        {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
        {8, 1, {{0, 8}}},
    };
    for (const Case& c : cases) {
        for (int t = 0; t < c.threads; ++t) {
            const VexoTfOp::CpuRange r = VexoTfOp::CpuSplitRange(c.n, c.threads, t);
            EXPECT_EQ(std::make_pair(r.begin, r.end), c.ranges[t]) << "n=" << c.n << " t=" << t;
        }
    }
}

// Every team size over counts up to int's limit: contiguous shares in thread order that
// cover [0, n), the first n % threads one longer; a count below 1 leaves every share empty.
TEST(CpuSplit, SharesTileTheRangeForAnyTeamAndCount)
{
    std::vector<int> counts;
    for (int n = -3; n <= 300; ++n) {
        counts.push_back(n);
    }
    // INT_MAX - 1 and INT_MAX test the share arithmetic at the top of int. INT_MIN joins the small
    // negatives, which must split like zero.
    counts.insert(counts.end(), {INT_MAX - 1, INT_MAX, INT_MIN});
    for (int threads = 1; threads <= 70; ++threads) {
        for (int n : counts) {
            // Any count below 1 is expected to behave as 0, so every share is [0,0).
            const long long total = n > 0 ? n : 0;
            long long next = 0;
            for (int t = 0; t < threads; ++t) {
                const VexoTfOp::CpuRange r = VexoTfOp::CpuSplitRange(n, threads, t);
                // Worked case n=7 with threads=3: 7/3 is 2 and 7%3 is 1, so thread 0 expects 3
                // elements and threads 1 and 2 expect 2 each.
                const long long expected = total / threads + (t < total % threads ? 1 : 0);
                ASSERT_EQ(r.begin, next) << "n=" << n << " threads=" << threads << " t=" << t;
                // Widening end to long long before subtracting keeps the size exact even when both
                // bounds sit near INT_MAX.
                ASSERT_EQ(static_cast<long long>(r.end) - r.begin, expected)
                    << "n=" << n << " threads=" << threads << " t=" << t;
                next = r.end;
            }
            ASSERT_EQ(next, total) << "n=" << n << " threads=" << threads;
        }
    }
}

TEST(CpuSplit, ParallelForVisitsEachIndexOnceOnAnyTeam)
{
    for (int threads : {1, 3, 8}) {
        // A hit count other than 1 at any index means it was skipped or visited more than once.
        omp_set_num_threads(threads);
        std::vector<int> hits(1001, 0);
        VexoTfOp::ParallelForCpu(static_cast<int>(hits.size()), [&](int i) { hits[i] += 1; });
        EXPECT_EQ(hits, std::vector<int>(hits.size(), 1)) << threads;
    }
}

TEST(BatchProtocol, AccumulatesUpToBatchNumAndCalibratesOnTheLast)
{
    struct Case {
        int batchNum;
        std::vector<std::pair<bool, bool>> steps;  // accumulate, calibrate per call
    };
    // For batchNum 3, calls one to three accumulate and only the third also calibrates; a fourth
    // call does neither. A batchNum of 0 or below never accumulates.
    const Case cases[] = {
        {3, {{true, false}, {true, false}, {true, true}, {false, false}}},
        {1, {{true, true}, {false, false}}},
        {0, {{false, false}, {false, false}}},  // never calibrates
        {-2, {{false, false}}},
    };
    for (const Case& c : cases) {
        int batchCount = 0;
        for (size_t call = 0; call < c.steps.size(); ++call) {
            const VexoTfOp::BatchStep s = VexoTfOp::AdvanceBatch(batchCount, c.batchNum);
            EXPECT_EQ(std::make_pair(s.accumulate, s.calibrate), c.steps[call]) << c.batchNum << " call " << call;
            // The counter advances on every call, including calls past batchNum and calls with a
            // batchNum of 0 or below.
            EXPECT_EQ(batchCount, static_cast<int>(call) + 1);
        }
    }
}

}  // namespace
