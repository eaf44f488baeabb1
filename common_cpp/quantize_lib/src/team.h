// How many threads a calibration takes, for every kind of team the library runs (OpenMP's
// regions, the piece team of piece_team.h, the k-means team), and what a fork leaves the
// child. Internal to the library.
//
// Sizes: OpenMP's thread count (OMP_NUM_THREADS, omp_set_num_threads), never above its
// thread limit (OMP_THREAD_LIMIT); work that meets often (the k-means) is cut further to
// the processors the machine has free. Every region the library opens names its team
// (RegionThreads) instead of changing the caller's thread count: the caller's settings are
// never touched. No team inside a team: a region or piece team the library opens inside an
// active OpenMP region (its own or the caller's, whatever nesting OpenMP allows) or inside
// a piece of a piece team runs on the thread that opens it.
//
// Forks: a child has only the thread that called fork(). The piece team's helpers and any
// lock of theirs stay behind with the parent: the child's first job starts a team of its
// own, and nothing in the child waits for the parent's helpers, at exit included. GNU
// OpenMP keeps the forking thread's pool of threads in the child, where they do not exist,
// and a team of more than one thread on that thread, the caller's own included, would wait
// for them for ever. So before every fork the forking thread's idle pool is ended
// (omp_pause_resource_all): the child, and the parent's next region on that thread, start
// one afresh. Where the thread had a pool, the fork waits for its threads to end and the
// parent's next region on that thread starts them again (with four threads, 0.1 and 0.3 ms
// more on a quiet machine, up to 4 and 3.5 ms with every core busy); values in
// threadprivate variables of the pool's threads are lost, as with any pause. A thread that forks inside a region cannot end the pool it is using: in
// a child of a process that had threads, the library's regions on that thread take one
// thread (the caller's own regions and Thrust's are OpenMP's to run). LLVM's OpenMP
// rebuilds its pool in a child itself and is left alone.
#ifndef VEXO_TEAM_H
#define VEXO_TEAM_H

#include <algorithm>
#include <cstddef>

namespace vexo_team {

// The threads a region opened here takes: OpenMP's count under its thread limit, 1 inside
// a team (InTeam).
int OpenMpThreads();

// Whether this thread is in a team already: an active OpenMP region, or a piece of a piece
// team run beside others.
bool InTeam();

// Marks this thread, while it lives, as running pieces of a piece team beside others.
class PieceTeamMember {
public:
    PieceTeamMember();
    ~PieceTeamMember();
    PieceTeamMember(const PieceTeamMember&) = delete;
    PieceTeamMember& operator=(const PieceTeamMember&) = delete;

private:
    bool previous_;
};

// OpenMP's thread limit; kNoThreadLimit when none is set.
int ThreadLimit();
constexpr int kNoThreadLimit = 2147483647;

// The threads of an OpenMP region the library opens on this thread: OpenMpThreads(), or
// the team a RegionTeam of this thread has set; one inside a team, and where GNU OpenMP's
// pool is stale (the thread that forked inside a region, in a child of a threaded process).
int RegionThreads();

// Whether this thread's OpenMP regions can have a team at all: false where GNU OpenMP's
// pool is stale.
bool OpenMpTeamsWork();

// Whether OMP_THREAD_LIMIT (or the runtime) bounds the threads: the piece team then runs on
// OpenMP's own threads, so that no helper of ours comes on top of OpenMP's.
inline bool ThreadLimitInForce()
{
    return ThreadLimit() < kNoThreadLimit;
}

// Sets, while it lives, the team of the regions this thread opens outside any team, in
// place of OpenMP's thread count (which stays the caller's). Scopes nest.
class RegionTeam {
public:
    RegionTeam();
    ~RegionTeam();
    RegionTeam(const RegionTeam&) = delete;
    RegionTeam& operator=(const RegionTeam&) = delete;

    void Set(int threads);

private:
    int previousThreads_;
};

// The team for a job of this many independent pieces: OpenMpThreads(), at most one per
// piece.
inline int TeamFor(std::size_t pieces)
{
    return static_cast<int>(std::min<std::size_t>(pieces, static_cast<std::size_t>(OpenMpThreads())));
}

// What the machine gives a team now: its online processors, and the threads of other
// processes that are ready to run (negative when the system does not say). Our own are not
// load: the runtime's threads spin for a while after every region.
struct MachineLoad {
    int processors;
    int others;
};

MachineLoad ReadMachineLoad();

// The runnable threads /proc/loadavg's text reports, or -1 when it holds no such count.
int RunnableInLoadavg(const char* text);

// Whether the text of a task's /proc stat file says it is ready to run.
bool TaskRunnable(const char* stat);

// The team for work that would take full threads and meets often, on a machine with that
// load: as many as the machine has processors free, one at least. A member that shares its
// processor with another process loses a time slice at nearly every meeting (measured
// under a busy process per core: a team of two took longer than one thread in every phase
// of the k-means, the first update four times as long), so a machine whose every processor
// is taken gets one thread.
inline int TeamForLoad(int full, const MachineLoad& load)
{
    if (full <= 1 || load.others < 0 || load.processors < 1) {
        return std::max(1, full);
    }
    return std::min(full, std::max(1, load.processors - load.others));
}

// For the tests: a load in place of the system's (null gives the real one back). Returns
// what was forced before, for the caller to put back.
const MachineLoad* ForceLoad(const MachineLoad* load);

}  // namespace vexo_team

#endif  // VEXO_TEAM_H
