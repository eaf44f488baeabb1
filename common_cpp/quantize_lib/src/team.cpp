#include "team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include "piece_team.h"

namespace vexo_team {

namespace {

// Set in a child of fork() for the thread that forked, where GNU OpenMP's pool is stale.
thread_local bool t_stalePool = false;

// The team RegionTeam has set for this thread's regions (0: none).
thread_local int t_regionThreads = 0;

// Set while this thread runs pieces of a piece team with others.
thread_local bool t_inPieceTeam = false;

}  // namespace

int OpenMpThreads()
{
    if (InTeam()) {
        return 1;
    }
    return std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit()));
}

bool InTeam()
{
    return t_inPieceTeam || omp_get_active_level() > 0;
}

PieceTeamMember::PieceTeamMember() : previous_(t_inPieceTeam)
{
    t_inPieceTeam = true;
}

PieceTeamMember::~PieceTeamMember()
{
    t_inPieceTeam = previous_;
}

int ThreadLimit()
{
    return omp_get_thread_limit();
}

bool OpenMpTeamsWork()
{
    return !t_stalePool;
}

int RegionThreads()
{
    if (t_stalePool || InTeam()) {
        return 1;
    }
    return t_regionThreads > 0 ? t_regionThreads : OpenMpThreads();
}

RegionTeam::RegionTeam() : previousThreads_(t_regionThreads) {}

RegionTeam::~RegionTeam()
{
    t_regionThreads = previousThreads_;
}

void RegionTeam::Set(int threads)
{
    t_regionThreads = std::max(1, threads);
}

// ---- The machine's load ----------------------------------------------------------------

namespace {

std::atomic<const MachineLoad*> g_forcedLoad{nullptr};

// Reads a small file of /proc into buffer as a string; false when it cannot.
bool ReadSmall(const char* path, char* buffer, std::size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = read(fd, buffer, size - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    buffer[got] = '\0';
    return true;
}

// The system's count of threads ready to run now, the reader included; negative when it
// does not say.
int RunnableThreads()
{
    char text[256];
    return ReadSmall("/proc/loadavg", text, sizeof text) ? RunnableInLoadavg(text) : -1;
}

// How many of this process's threads are ready to run now, the reader included; negative
// when the system does not say.
int OwnRunnableThreads()
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int running = 0;
    char path[64];
    char text[512];
    for (const dirent* task = readdir(tasks); task != nullptr; task = readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9' || std::strlen(task->d_name) > 20) {
            continue;
        }
        std::strcpy(path, "/proc/self/task/");
        std::strcat(path, task->d_name);
        std::strcat(path, "/stat");
        if (ReadSmall(path, text, sizeof text) && TaskRunnable(text)) {
            ++running;
        }
    }
    closedir(tasks);
    return std::max(1, running);
}

}  // namespace

int RunnableInLoadavg(const char* text)
{
    // The fourth field is "runnable/total".
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) {
            return -1;
        }
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return -1;
    }
    char* end = nullptr;
    const long running = std::strtol(p, &end, 10);
    return *end == '/' && running < (1L << 30) ? static_cast<int>(running) : -1;
}

bool TaskRunnable(const char* stat)
{
    // The state follows the name, which is in parentheses and may hold any character.
    const char* close = std::strrchr(stat, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'R';
}

const MachineLoad* ForceLoad(const MachineLoad* load)
{
    return g_forcedLoad.exchange(load, std::memory_order_acq_rel);
}

MachineLoad ReadMachineLoad()
{
    const MachineLoad* forced = g_forcedLoad.load(std::memory_order_acquire);
    if (forced != nullptr) {
        return *forced;
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // A quiet machine's own daemons wake for tens of microseconds; a reading that sees
    // others is taken again a little later, and the fewest seen count, so that a passing
    // one does not cost a quiet machine its team. A quiet reading needs no second one.
    int others = -1;
    for (int sample = 0; sample < 3 && others != 0; ++sample) {
        if (sample > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const int all = RunnableThreads();
        const int own = OwnRunnableThreads();
        if (all < 0 || own < 0) {
            return {static_cast<int>(std::max(1L, processors)), -1};
        }
        const int seen = std::max(0, all - own);
        others = others < 0 ? seen : std::min(others, seen);
    }
    return {static_cast<int>(std::max(1L, processors)), others};
}

// ---- The piece team's pool, one per process ---------------------------------------------

namespace detail {

namespace {

// The pool of this process; null until the first job that wants helpers.
std::atomic<Pool*> g_pool{nullptr};

// Set while the library is unloaded or the process exits: no pool is started any more.
std::atomic<bool> g_closed{false};

// Pools of the processes this one was forked from. Their helpers are not in this process
// and the locks in them may be held for ever, so they are never touched again; they are
// kept only so that leak checkers see them reached.
struct Parents {
    Pool* pool;
    Parents* older;
};
Parents* g_parents = nullptr;

// Ends this process's pool when the library goes.
struct PoolOwner {
    ~PoolOwner()
    {
        g_closed.store(true, std::memory_order_release);
        delete g_pool.exchange(nullptr, std::memory_order_acq_rel);
    }
};
PoolOwner g_owner;

}  // namespace

Pool* Pool::Current()
{
    Pool* pool = g_pool.load(std::memory_order_acquire);
    if (pool != nullptr || g_closed.load(std::memory_order_acquire)) {
        return pool;
    }
    Pool* fresh = new (std::nothrow) Pool;
    if (fresh == nullptr) {
        return nullptr;
    }
    // A new pool has no threads yet: the one that loses the race is simply freed.
    if (!g_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return pool;
    }
    return fresh;
}

Pool::~Pool()
{
    stop_.store(true, std::memory_order_release);
    for (const std::unique_ptr<Helper>& h : helpers_) {
        {
            std::lock_guard<std::mutex> lock(h->mutex);
        }
        h->wake.notify_all();
    }
    for (const std::unique_ptr<Helper>& h : helpers_) {
        h->thread.join();
    }
}

size_t Pool::Post(const std::shared_ptr<Job>& job, int helpers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || stop_.load(std::memory_order_relaxed)) {
        return 0;
    }
    try {
        // Room first: a running thread must never be dropped by a failed push_back.
        helpers_.reserve(static_cast<size_t>(std::max(0, helpers)));
        while (static_cast<int>(helpers_.size()) < helpers) {
            std::unique_ptr<Helper> h(new Helper);
            Helper* self = h.get();
            h->thread = std::thread([this, self] { Serve(*self); });
            helpers_.push_back(std::move(h));
        }
    } catch (const std::system_error&) {
        // Fewer helpers than asked: the pieces still all get done.
    } catch (const std::bad_alloc&) {
    }
    const size_t given = std::min(helpers_.size(), static_cast<size_t>(std::max(0, helpers)));
    for (size_t i = 0; i < given; ++i) {
        Helper& h = *helpers_[i];
        bool asleep;
        {
            std::lock_guard<std::mutex> mail(h.mutex);
            h.job = job;
            h.posted.store(true, std::memory_order_release);
            asleep = h.asleep;
        }
        if (asleep) {
            h.wake.notify_one();
        }
    }
    busy_ = given != 0;
    return given;
}

void Pool::Withdraw(const std::shared_ptr<Job>& job, size_t given)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < given; ++i) {
        Helper& h = *helpers_[i];
        std::lock_guard<std::mutex> mail(h.mutex);
        if (h.job == job) {
            h.job.reset();
            h.posted.store(false, std::memory_order_relaxed);
        }
    }
    busy_ = false;
}

void Pool::Serve(Helper& h)
{
    for (;;) {
        const auto mail = [&] { return h.posted.load(std::memory_order_acquire) || Stopping(); };
        std::shared_ptr<Job> job;
        {
            if (!PollYielding(mail, kIdlePoll)) {
                std::unique_lock<std::mutex> lock(h.mutex);
                h.asleep = true;
                h.wake.wait(lock, mail);
                h.asleep = false;
            }
            std::lock_guard<std::mutex> lock(h.mutex);
            if (Stopping()) {
                return;
            }
            job = std::move(h.job);
            h.job.reset();
            h.posted.store(false, std::memory_order_relaxed);
        }
        if (job) {
            const int slot = job->joined.fetch_add(1, std::memory_order_relaxed);
            if (slot < job->slots) {
                const PieceTeamMember member;
                job->Work(slot);
            }
        }
    }
}

}  // namespace detail

// ---- Forks -------------------------------------------------------------------------------

namespace {

// Whether this thread forked with a pool of GNU OpenMP's that may have threads: read in
// the parent, seen by the same thread in the child.
thread_local bool t_forkedWithPool = false;

void BeforeFork()
{
#if !defined(KMP_VERSION_MAJOR)
    // GNU OpenMP: the forking thread's idle pool is ended, so that the child starts one
    // afresh for any region on this thread, the caller's included. Inside a region the
    // pool is in use and stays; a stale pool is never paused, as that waits for threads
    // that are not there.
    t_forkedWithPool = t_stalePool || (omp_pause_resource_all(omp_pause_soft) != 0 && !__libc_single_threaded);
#endif
}

void InChild()
{
    using detail::g_parents;
    using detail::g_pool;
    detail::Pool* parents = g_pool.exchange(nullptr, std::memory_order_relaxed);
    if (parents != nullptr) {
        // Plain new may fail here only for lack of memory; the pool then stays unreached.
        g_parents = new (std::nothrow) detail::Parents{parents, g_parents};
    }
    // A pool that could not be ended is still this thread's pool here, without its threads:
    // the library's own regions keep to one thread. The caller's settings stay the caller's.
    t_stalePool = t_forkedWithPool;
}

// Once per copy of the library, as it is loaded; a copy that is unloaded takes its
// handlers with it.
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, nullptr, InChild);

}  // namespace

}  // namespace vexo_team
