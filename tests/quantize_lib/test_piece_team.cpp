// The piece team hands every piece to exactly one participant, whatever the team size, the
// number of pieces, the helpers' state (running, asleep) or other callers doing the same.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "piece_team.h"

namespace {

// Runs one job and checks that every piece ran once, on a slot of the team.
void ExpectEachPieceOnce(size_t pieces, int slots)
{
    std::vector<std::atomic<int>> runs(pieces);
    std::vector<std::atomic<int>> bySlot(static_cast<size_t>(std::max(1, slots)));
    std::atomic<int> badSlot{0};
    vexo_team::ForEachPiece(pieces, slots, [&](size_t p, int slot) {
        runs[p].fetch_add(1, std::memory_order_relaxed);
        if (slot < 0 || slot >= std::max(1, slots)) {
            badSlot.fetch_add(1, std::memory_order_relaxed);
        } else {
            bySlot[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
        }
    });
    EXPECT_EQ(badSlot.load(), 0);
    for (size_t p = 0; p < pieces; ++p) {
        ASSERT_EQ(runs[p].load(), 1) << "piece " << p;
    }
    int total = 0;
    for (const std::atomic<int>& n : bySlot) {
        total += n.load();
    }
    EXPECT_EQ(total, static_cast<int>(pieces));
}

TEST(PieceTeam, EveryPieceRunsOnceOnASlotOfTheTeam)
{
    // More slots than pieces, one piece, one slot, slots beyond the cores, many pieces.
    for (const int slots : {0, 1, 2, 3, 8, 16}) {
        for (const size_t pieces : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << slots << " slots, " << pieces << " pieces");
            ExpectEachPieceOnce(pieces, slots);
        }
    }
}

// Jobs with pauses longer than a helper's idle poll: the helpers sleep between them and must
// be woken by the next one (a lost wake-up hangs here, a stale job runs a piece twice).
TEST(PieceTeam, HelpersAsleepBetweenJobsAreWoken)
{
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::this_thread::sleep_for(vexo_team::detail::kIdlePoll + std::chrono::milliseconds(20));
        ExpectEachPieceOnce(64, 8);
        ExpectEachPieceOnce(5, 4);
    }
}

// Several callers at once: one holds the helpers, the others run alone, all complete.
TEST(PieceTeam, CallersAtOnceEachGetEveryPiece)
{
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&failures, c] {
            for (int job = 0; job < 50; ++job) {
                const size_t pieces = static_cast<size_t>(1 + (job * 7 + c) % 40);
                std::vector<std::atomic<int>> runs(pieces);
                vexo_team::ForEachPiece(pieces, 1 + (job + c) % 8,
                    [&](size_t p, int) { runs[p].fetch_add(1, std::memory_order_relaxed); });
                for (const std::atomic<int>& n : runs) {
                    if (n.load() != 1) {
                        failures.fetch_add(1);
                    }
                }
            }
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// What a piece writes is seen by the caller once the job returns, also for pieces that a
// helper finished last: pieces that take a while keep helpers busy after the caller has
// run out of pieces to take.
TEST(PieceTeam, ResultsOfEveryPieceAreVisibleToTheCaller)
{
    for (int job = 0; job < 20; ++job) {
        std::vector<size_t> out(29, 0);
        vexo_team::ForEachPiece(out.size(), 8, [&](size_t p, int slot) {
            if (slot != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            out[p] = p * p + 1;
        });
        for (size_t p = 0; p < out.size(); ++p) {
            ASSERT_EQ(out[p], p * p + 1) << "job " << job << ", piece " << p;
        }
    }
}

}  // namespace
