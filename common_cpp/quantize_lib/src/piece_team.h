// A team for work cut into independent pieces, for the activation calibrations that run on
// shared machines. The calling thread works on the pieces itself and helpers take the rest
// as they come free, so a helper the system has put aside holds up at most the piece it
// has: the caller waits for pieces in progress, never for a helper to start or to arrive.
// Every wait sleeps (no spinning, whatever the OpenMP wait policy), and helpers sleep
// between jobs. The team size is OpenMP's: omp_get_max_threads() of the caller.
#ifndef VEXO_PIECE_TEAM_H
#define VEXO_PIECE_TEAM_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <omp.h>
#include <unistd.h>

namespace vexo_team {

// Team size for a job of this many pieces: OpenMP's thread count, at most one per piece,
// and one inside OpenMP regions as deep as OpenMP itself would still open a team in.
inline int TeamFor(size_t pieces)
{
    if (omp_get_active_level() >= omp_get_max_active_levels()) {
        return 1;
    }
    const int threads = std::max(1, omp_get_max_threads());
    return static_cast<int>(std::min<size_t>(pieces, static_cast<size_t>(threads)));
}

namespace detail {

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
    std::mutex mutex;
    std::condition_variable finished;
    size_t done = 0;  // under mutex

    // Takes pieces until none is left; returns how many this participant finished.
    void Work(int slot)
    {
        size_t mine = 0;
        for (size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces;
             p = next.fetch_add(1, std::memory_order_relaxed)) {
            body(context, p, slot);
            ++mine;
        }
        if (mine != 0) {
            std::lock_guard<std::mutex> lock(mutex);
            done += mine;
            if (done == pieces) {
                finished.notify_all();
            }
        }
    }
};

class Pool {
public:
    static Pool& Instance()
    {
        static Pool pool;
        return pool;
    }

    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : helpers_) {
            // A child of fork() has none of its parent's helpers to wait for.
            if (getpid() == owner_) {
                t.join();
            } else {
                t.detach();
            }
        }
    }

    // Offers job to helpers (starting more, up to helpers in all); false when another
    // caller's job holds the pool, and then this one runs alone.
    bool Post(const std::shared_ptr<Job>& job, int helpers)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_ || stop_) {
            return false;
        }
        try {
            while (static_cast<int>(helpers_.size()) < helpers) {
                helpers_.emplace_back([this] { Serve(); });
            }
        } catch (const std::system_error&) {
            // Fewer helpers than asked: the pieces still all get done.
        } catch (const std::bad_alloc&) {
        }
        current_ = job;
        ++generation_;
        wake_.notify_all();
        return true;
    }

    void Withdraw(const std::shared_ptr<Job>& job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_ == job) {
            current_.reset();
        }
    }

private:
    Pool() : owner_(getpid()) {}

    void Serve()
    {
        unsigned long long seen = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || (current_ && generation_ != seen); });
                if (stop_) {
                    return;
                }
                seen = generation_;
                job = current_;
            }
            const int slot = job->joined.fetch_add(1, std::memory_order_relaxed);
            if (slot < job->slots) {
                job->Work(slot);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> helpers_;
    std::shared_ptr<Job> current_;
    unsigned long long generation_ = 0;
    bool stop_ = false;
    const pid_t owner_;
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
    detail::Pool& pool = detail::Pool::Instance();
    const bool posted = pool.Post(job, slots - 1);
    job->Work(0);
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done == pieces; });
    }
    if (posted) {
        pool.Withdraw(job);
    }
}

}  // namespace vexo_team

#endif  // VEXO_PIECE_TEAM_H
