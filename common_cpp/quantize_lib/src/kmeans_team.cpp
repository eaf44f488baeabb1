#include "kmeans_team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <strings.h>

namespace VexoCommon {
namespace kmeans_detail {

namespace {

void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

PartBarrier::PartBarrier(int size, int team) : size_(size), spins_(Spins(team)) {}

void PartBarrier::Wait()
{
    const unsigned int phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
        arrived_.store(0, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            phase_.store(phase + 1, std::memory_order_release);
        }
        wake_.notify_all();
        return;
    }
    for (int spin = 0; spin < spins_; ++spin) {
        if (phase_.load(std::memory_order_acquire) != phase) {
            return;
        }
        Relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return phase_.load(std::memory_order_acquire) != phase; });
}

int PartBarrier::Spins(int team)
{
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    const bool passive = policy != nullptr && strcasecmp(policy, "passive") == 0;
    return passive || team > omp_get_num_procs() ? 0 : 1 << 14;
}

namespace {

std::atomic<const ForcedTeams*> g_forced{nullptr};

}  // namespace

const ForcedTeams* ForceTeams(const ForcedTeams* forced)
{
    vexo_team::ForceLoad(forced != nullptr ? &forced->load : nullptr);
    return g_forced.exchange(forced, std::memory_order_acq_rel);
}

RunTeam::RunTeam(bool parallel) : size_(vexo_team::RegionThreads())
{
    if (parallel && size_ > 1) {
        size_ = vexo_team::TeamForLoad(size_, vexo_team::ReadMachineLoad());
    }
    team_.Set(size_);
}

namespace {

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

StepTeam::StepTeam(int team, double slowStep) : full_(std::max(1, team)), slowStep_(slowStep), current_(full_)
{
    regions_.Set(full_);
}

double StepTeam::Times::Median() const
{
    if (count < 3) {
        return count == 1 ? t[0] : std::min(t[0], t[1]);
    }
    return std::max(std::min(t[0], t[1]), std::min(std::max(t[0], t[1]), t[2]));
}

void StepTeam::Begin(int iteration)
{
    iteration_ = iteration;
    const ForcedTeams* forced = g_forced.load(std::memory_order_acquire);
    if (forced != nullptr && forced->alone != nullptr) {
        alone_ = full_ > 1 && forced->alone(iteration);
        probing_ = false;
        nextProbe_ = kNever;
    } else {
        probing_ = full_ > 1 && iteration >= nextProbe_;
    }
    const int team = alone_ != probing_ ? 1 : full_;
    if (team != current_) {
        regions_.Set(team);
        current_ = team;
    }
    start_ = Now();
}

void StepTeam::End()
{
    const ForcedTeams* forced = g_forced.load(std::memory_order_acquire);
    if (full_ == 1 || (forced != nullptr && forced->alone != nullptr)) {
        return;
    }
    const double took = Now() - start_;
    (current_ == 1 ? one_ : team_).Add(took);
    ++sinceProbe_;
    if (probing_) {
        // The probe against the mode's own recent steps; loss is how many times longer the
        // slower of the two took.
        sinceProbe_ = 0;
        const bool wasAlone = alone_;
        const double mode = wasAlone ? one_.Median() : team_.Median();
        // One thread must win clearly: a busy machine makes it win by far, while a team that
        // lost a time slice now and then still beats it over the run.
        const bool switched = wasAlone ? took < mode : took < kAloneMargin * mode;
        alone_ = wasAlone != switched;
        const double loss = switched ? mode / took : took / mode;
        const int longer = spell_ < kNever / 2 ? 2 * spell_ : kNever;
        if (alone_) {
            // Alone, the team is tried again after a spell long enough that the tries cost
            // about a tenth of the time at most, and longer each time it loses again.
            const int fair = static_cast<int>(std::min(kProbeShare * loss, static_cast<double>(kNever)));
            spell_ = std::max(wasAlone ? longer : kFirstSpell, fair);
            nextProbe_ = iteration_ + std::min(spell_, kNever - iteration_);
        } else if (loss < kFarAhead) {
            // With the team, but not by much: one thread is timed again after a spell.
            spell_ = wasAlone ? kFirstSpell : std::min(longer, kLongestSpell);
            nextProbe_ = iteration_ + spell_;
        } else {
            nextProbe_ = kNever;  // with the team by far: timed again when the team slows
        }
    } else if (!alone_ && one_.count == 0 && took > slowStep_) {
        nextProbe_ = iteration_ + 1;  // slow beyond doubt: time one thread
    } else if (!alone_ && one_.count > 0 && sinceProbe_ >= 3 && team_.Median() > 0.8 * one_.Median()) {
        // The team has slowed to near what one thread took: time one again.
        nextProbe_ = iteration_ + 1;
    }
}

}  // namespace kmeans_detail
}  // namespace VexoCommon
