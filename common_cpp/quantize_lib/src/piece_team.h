// A team for work cut into independent pieces, for the calibrations that run on shared
// machines. The calling thread works on the pieces itself and helpers take the rest as they
// come free, so a helper the system has put aside holds up at most the piece it has: the
// caller waits for pieces in progress, never for a helper to start or to arrive.
// No wait spins. Between jobs a helper polls for the next one, yielding its core at every
// try, so that on a quiet machine back-to-back jobs find it running, as OpenMP's own pool
// is found; once a yield shows that another thread wanted the core, or after a while, it
// sleeps until it is given a job. The caller waits for the last pieces the same way. The
// team size is TeamFor's (team.h); nothing else of OpenMP's (its wait policy included)
// changes how the team waits. A forked child starts a team of its own. Under a thread
// limit (OMP_THREAD_LIMIT) the pieces are run by OpenMP's own threads instead, so that the
// limit holds for the process: helpers would come on top of OpenMP's pool.
#ifndef VEXO_PIECE_TEAM_H
#define VEXO_PIECE_TEAM_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <omp.h>

#include "team.h"

namespace vexo_team {

namespace detail {

using Clock = std::chrono::steady_clock;

// How long an idle helper stays ready for the next job, about as long as OpenMP's pool
// spins by default: callers that run one job after another (a layer's calibration, then
// the next layer's) keep a running team.
constexpr Clock::duration kIdlePoll = std::chrono::milliseconds(10);

// A yield that returns later than this gave the core to another thread: the machine is
// busy, and a wait that sleeps serves it better (a woken thread is run soon; a runnable
// poller waits for the other thread's time slice to end).
constexpr Clock::duration kBusyYield = std::chrono::microseconds(200);

// Once a thread's wait has found its core wanted by others, its waits for this long sleep at
// once: a yield there would give the core away for a time slice just before it is needed.
// Each thread keeps its own memory, so that the threads on idle cores of a partly busy
// machine stay ready.
constexpr Clock::duration kBusyMemory = std::chrono::milliseconds(50);

// When this thread's wait last found the core busy, in Clock ticks; 0: never.
inline Clock::rep& BusySeen()
{
    thread_local Clock::rep seen = 0;
    return seen;
}

inline bool BusyLately(Clock::time_point now)
{
    const Clock::rep seen = BusySeen();
    return seen != 0 && now.time_since_epoch().count() - seen < Clock::duration(kBusyMemory).count();
}

// Tries ready() until it holds, yielding between tries, for at most limit; false when it
// gave up, at once or early on a busy machine, and the caller should sleep instead.
template <typename Ready>
bool PollYielding(Ready ready, Clock::duration limit)
{
    const Clock::time_point start = Clock::now();
    if (BusyLately(start)) {
        return ready();
    }
    Clock::time_point last = start;
    for (;;) {
        if (ready()) {
            return true;
        }
        std::this_thread::yield();
        const Clock::time_point now = Clock::now();
        if (now - last > kBusyYield) {
            BusySeen() = now.time_since_epoch().count();
            return ready();
        }
        if (now - start > limit) {
            return ready();
        }
        last = now;
    }
}

// body(piece, slot) for every piece; slot < slots tells the participant (0: the caller),
// for per-participant scratch.
using Body = void (*)(void* context, size_t piece, int slot);

struct Job {
    Body body = nullptr;
    void* context = nullptr;  // valid while a piece is unfinished
    size_t pieces = 0;
    int slots = 1;
    std::atomic<size_t> next{0};
    std::atomic<int> joined{1};  // slot 0 is the caller's
    std::atomic<size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;

    bool Finished() const { return done.load(std::memory_order_acquire) == pieces; }

    // Takes pieces until none is left.
    void Work(int slot)
    {
        size_t mine = 0;
        for (size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces;
             p = next.fetch_add(1, std::memory_order_relaxed)) {
            body(context, p, slot);
            ++mine;
        }
        if (mine != 0 && done.fetch_add(mine, std::memory_order_acq_rel) + mine == pieces) {
            // The caller may be asleep; it checks under the mutex, so taking it here
            // means the notice cannot fall between its check and its sleep.
            std::lock_guard<std::mutex> lock(mutex);
            finished.notify_all();
        }
    }

    // The caller's wait for the pieces in progress.
    void WaitFinished(Clock::duration poll)
    {
        if (PollYielding([this] { return Finished(); }, poll)) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [this] { return Finished(); });
    }
};

// One helper thread with a mailbox of its own, so that posting a job wakes no crowd and
// helpers do not queue on one lock to take it.
struct Helper {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<Job> job;  // under mutex
    std::atomic<bool> posted{false};
    bool asleep = false;  // under mutex
    std::thread thread;
};

// The helpers of this process. A child of fork() leaves its parent's pool untouched (its
// threads and the locks they may have held stayed behind) and starts one of its own
// (team.cpp).
class Pool {
public:
    // This process's pool; null once the library is being unloaded or the process exits.
    static Pool* Current();

    // Gives job to up to helpers helpers (starting more as needed) and returns how many got
    // it; 0 when another caller's job holds the pool, and then this one runs alone.
    size_t Post(const std::shared_ptr<Job>& job, int helpers);

    // Takes back the mail of helpers that have not come for it yet: a helper asleep for
    // a whole job would only wake to find it done.
    void Withdraw(const std::shared_ptr<Job>& job, size_t given);

    // Stops the helpers and waits for them to end.
    ~Pool();

private:
    bool Stopping() const { return stop_.load(std::memory_order_acquire); }
    void Serve(Helper& h);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Helper>> helpers_;  // grows under mutex_
    bool busy_ = false;                             // under mutex_
    std::atomic<bool> stop_{false};
};

template <typename F>
void Trampoline(void* context, size_t piece, int slot)
{
    (*static_cast<F*>(context))(piece, slot);
}

}  // namespace detail

// Runs f(piece, slot) for every piece in [0, pieces) with up to slots participants, the
// caller among them (slot 0); slots is clamped to at least 1. Pieces must not depend on
// one another or on who runs them. Returns when every piece is done; f must not throw.
template <typename F>
void ForEachPiece(size_t pieces, int slots, F f)
{
    if (pieces == 0) {
        return;
    }
    slots = std::max(1, slots);
    if (slots == 1 || pieces == 1) {
        for (size_t p = 0; p < pieces; ++p) {
            f(p, 0);
        }
        return;
    }
    if (ThreadLimitInForce() && OpenMpTeamsWork()) {
        // Pieces are taken as threads come free, as with the helpers.
        std::atomic<size_t> next{0};
#pragma omp parallel num_threads(slots)
        {
            const int slot = omp_get_thread_num();
            for (size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces;
                 p = next.fetch_add(1, std::memory_order_relaxed)) {
                f(p, slot);
            }
        }
        return;
    }
    std::shared_ptr<detail::Job> job;
    try {
        job = std::make_shared<detail::Job>();
    } catch (const std::bad_alloc&) {
        for (size_t p = 0; p < pieces; ++p) {
            f(p, 0);
        }
        return;
    }
    job->body = detail::Trampoline<F>;
    job->context = &f;
    job->pieces = pieces;
    job->slots = slots;
    detail::Pool* pool = detail::Pool::Current();
    const size_t given = pool != nullptr ? pool->Post(job, slots - 1) : 0;
    {
        const PieceTeamMember member;
        job->Work(0);
    }
    job->WaitFinished(detail::kIdlePoll);
    if (given != 0) {
        pool->Withdraw(job, given);
    }
}

}  // namespace vexo_team

#endif  // VEXO_PIECE_TEAM_H
