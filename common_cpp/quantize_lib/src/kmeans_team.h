// How the k-means team divides its work: a barrier for a part of the team, a part's share
// of an index range, the hand-on of what the team finds in its shares in serial order, and
// the team's size for each step on a busy machine. Internal to the library.
#ifndef VEXO_KMEANS_TEAM_H
#define VEXO_KMEANS_TEAM_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include <omp.h>

#include "team.h"
#include "vexo_threads.h"

namespace VexoCommon {
namespace kmeans_detail {

// Where part of a team meets while the rest of it works on something else. Waits spin
// briefly, then sleep; they sleep at once where spinning would take a processor from a
// thread that has work, or where the caller asked the runtime not to spin.
class PartBarrier {
public:
    PartBarrier(int size, int team);

    void Wait();

private:
    static int Spins(int team);

    const int size_;
    const int spins_;
    std::atomic<int> arrived_{0};
    std::atomic<unsigned int> phase_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A share of a team: this thread's rank in it, its size, and the barrier its threads meet
// at (none: the whole team's).
struct TeamPart {
    int rank;
    int size;
    PartBarrier* barrier;

    void Wait() const
    {
        if (barrier != nullptr) {
            barrier->Wait();
        } else if (size > 1) {
#pragma omp barrier
        }
    }

    // This thread's share of [0, n).
    std::size_t Begin(std::size_t n) const { return static_cast<std::size_t>(util::StaticShare(n, size, rank).begin); }
    std::size_t End(std::size_t n) const { return static_cast<std::size_t>(util::StaticShare(n, size, rank).end); }
};

// The team for each step of a run of alike steps (Lloyd updates, seeding steps): the
// caller's whole team, or one thread while the machine does not give the team its
// processors. Every step meets several times, and a busy machine keeps some member
// descheduled for a time slice at each meeting, so there a lone thread can outrun the team.
// The steps cost about the same, so their times tell. A team step longer than slowStep
// (what it takes on a quiet machine, many times over) has one step timed alone; then one
// is timed again after spells while the team wins by little, and whenever the team has
// slowed to near that time. Alone, the team is tried again after ever longer spells, in
// case the load has gone, but so rarely that the tries cost little. Any team gives the
// same bits, so the choice only changes the speed.
class StepTeam {
public:
    StepTeam(int team, double slowStep);
    StepTeam(const StepTeam&) = delete;
    StepTeam& operator=(const StepTeam&) = delete;

    // Starts step number iteration: sets the team of the parallel regions it opens
    // (RegionThreads), until the next step or the end of the run.
    void Begin(int iteration);
    // Ends it.
    void End();
    // True while the steps run on one thread.
    bool Alone() const { return current_ == 1; }

private:
    static constexpr int kFirstSpell = 8;
    static constexpr int kLongestSpell = 64;
    static constexpr int kNever = 1 << 30;
    static constexpr double kProbeShare = 10.0;
    static constexpr double kAloneMargin = 0.5;  // one thread takes over below this share of the team's time
    static constexpr double kFarAhead = 3.0;      // the team this many times faster is not probed on a spell

    // The latest three times of one mode; their median lets neither one step that lost a
    // time slice nor one lucky step decide.
    struct Times {
        double t[3] = {0.0, 0.0, 0.0};
        int count = 0;
        void Add(double took) { t[count++ % 3] = took; }
        double Median() const;
    };

    const int full_;
    const double slowStep_;
    int current_;
    bool alone_ = false;                       // the mode: one thread between probes
    bool probing_ = false;                     // this step tries the other mode
    int iteration_ = 0;
    int nextProbe_ = kNever;
    int sinceProbe_ = 0;
    int spell_ = kFirstSpell;
    double start_ = 0.0;
    Times team_;
    Times one_;
    vexo_team::RegionTeam regions_;
};

using vexo_team::MachineLoad;

// The team of one run, chosen once before it (team.h: OpenMP's settings, then the
// machine's load), so that its every phase (sort, seeding, list layout, updates) runs with
// that team: sets the team of the library's regions the calling thread opens
// (RegionThreads) while it lives; the caller's thread count is left alone. Runs too small
// for a team take no more than OpenMP's settings give, and runs inside a team one thread.
class RunTeam {
public:
    explicit RunTeam(bool parallel);
    RunTeam(const RunTeam&) = delete;
    RunTeam& operator=(const RunTeam&) = delete;

    int Size() const { return size_; }

private:
    vexo_team::RegionTeam team_;
    int size_;
};

// For the tests: fixes what the choices of the team rest on, the machine's load that
// RunTeam reads and which steps StepTeam gives one thread (alone(step)), in place of the
// system's figures and the steps' times. Null gives the real ones back. Returns what was
// forced before, for the caller to put back.
struct ForcedTeams {
    MachineLoad load;
    bool (*alone)(int step);
};

const ForcedTeams* ForceTeams(const ForcedTeams* forced);

// Hands the places p in [from, to) where keep(p) holds to take(p, at, placed), with at
// counting up from base in the order of p, as a serial walk would: each thread of the team
// (at most share.size() - 1 of them, or one when team is false) counts those in its share,
// then hands its own on from its place among all of them. When base plus their number
// passes room, none is placed (placed is false). Returns base plus their number.
template <typename Keep, typename Take>
std::size_t HandOnInOrder(std::size_t from, std::size_t to, std::size_t base, std::size_t room,
    std::vector<std::size_t>& share, bool team, Keep keep, Take take)
{
    std::size_t total = base;
    // At most the team the caller's update runs with now (StepTeam may have cut it).
    const int threads = std::min(static_cast<int>(share.size() - 1), vexo_team::RegionThreads());
#pragma omp parallel num_threads(threads) if (team)
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const util::Share mine = util::StaticShare(to - from, threads, t);
        const std::size_t begin = from + static_cast<std::size_t>(mine.begin);
        const std::size_t end = from + static_cast<std::size_t>(mine.end);
        std::size_t kept = 0;
        for (std::size_t p = begin; p < end; ++p) {
            kept += keep(p) ? 1 : 0;
        }
        share[t + 1] = kept;
#pragma omp barrier
#pragma omp single
        {
            share[0] = base;
            for (std::size_t q = 0; q < threads; ++q) {
                share[q + 1] += share[q];
            }
            total = share[threads];
        }
        const bool placed = total <= room;
        std::size_t at = share[t];
        for (std::size_t p = begin; p < end; ++p) {
            if (keep(p)) {
                take(p, at, placed);
                at += placed ? 1 : 0;
            }
        }
    }
    return total;
}

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_TEAM_H
