// The library's threads in the caller's process. A program that forks keeps a working
// library in the child: the child's first calls build teams of their own, give the
// parent's bits, and the child leaves by exit() without waiting for threads it does not
// have, whether the parent was idle at the fork or its other threads were inside every
// kind of team; a child that hangs fails the test on a deadline. And OpenMP's thread limit
// holds for every team.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "arq.h"
#include "arq_cuda.h"
#include "cast.h"
#include "child_processes.h"
#include "hfmg.h"
#include "ifmr.h"
#include "nuq.h"
#include "omp_threads.h"
#include "search_n.h"
#include "team.h"
#include "ulq.h"

#ifdef VEXO_TEST_TSAN
// Children of a process with threads start threads of their own here, which the sanitizer
// refuses by default.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

// Each calibration sized so that it takes a team: the piece team (IFMR, HFMG, the casts,
// ARQ), the k-means team (NUQ) and a plain OpenMP loop (ULQ).
constexpr unsigned kActivations = 1u << 17;
constexpr unsigned kWeightChannels = 64;
constexpr unsigned kWeights = kWeightChannels * 64 * 9;

struct Results {
    std::vector<uint8_t> bytes;

    template <typename T>
    void Add(const T* data, size_t count)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + count * sizeof(T));
    }
    template <typename T>
    void Add(const std::vector<T>& v) { Add(v.data(), v.size()); }
    template <typename T>
    void Add(T value) { Add(&value, 1); }
};

// count pseudo-random values of (-20000, 20000) / divisor + bias, the same for a seed.
std::vector<float> Spread(unsigned count, uint32_t seed, float divisor, float bias)
{
    std::vector<float> x(count);
    uint32_t s = seed;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(s >> 8) % 20000) / divisor + bias;
    }
    return x;
}

std::vector<float> Activations() { return Spread(kActivations, 12345, 1000.0f, -3.0f); }

// Every threaded calibration once, with what it returned and wrote.
Results RunEveryCalibration()
{
    Results r;
    const std::vector<float> act = Activations();

    {
        std::vector<float> data = act;
        float scale = 0.0f;
        int offset = 0;
        const VexoCommon::IfmrParam param{0, 8, true, 0.7f, 1.3f, 0.01f, 0.999999f, 0.999999f};
        r.Add(VexoCommon::IfmrQuant(data.data(), kActivations, param, util::FloatData{1, &scale},
            util::IntData{1, &offset}));
        r.Add(scale);
        r.Add(offset);
    }
    {
        std::vector<VexoCommon::DataBin<float>> bins;
        std::vector<float> batch = act;
        r.Add(VexoCommon::HfmgMerge(4096, bins, VexoCommon::InputData<float>{kActivations, batch.data()}));
        for (float& v : batch) {
            v *= 1.5f;
        }
        r.Add(VexoCommon::HfmgMerge(4096, bins, VexoCommon::InputData<float>{kActivations, batch.data()}));
        float scale = 0.0f;
        int offset = 0;
        r.Add(VexoCommon::HfmgCompute(bins, scale, offset, VexoCommon::HfmgAlgoParam{8, true, 4096}));
        r.Add(scale);
        r.Add(offset);
    }
    {
        std::vector<unsigned short> half(kActivations);
        std::vector<float> back(kActivations);
        util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(act.data(), half.data(),
            static_cast<int>(kActivations));
        util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short>()(half.data(), back.data(),
            static_cast<int>(kActivations));
        r.Add(half);
        r.Add(back);
    }
    {
        std::vector<float> w(act.begin(), act.begin() + kWeights);
        std::vector<float> scale(kWeightChannels);
        std::vector<int> offset(kWeightChannels);
        r.Add(ArqQuantFloatPython(w.data(), kWeights, VexoCommon::ArqParam{8, true, false},
            util::FloatData{kWeightChannels, scale.data()}, util::IntData{kWeightChannels, offset.data()}));
        r.Add(w);
        r.Add(scale);
        r.Add(offset);
    }
    {
        std::vector<double> w(act.begin(), act.begin() + kWeights);
        float scale = 0.0f;
        int offset = 0;
        r.Add(NuqQuantPython(w.data(), kWeights, VexoCommon::NuqParam{16, false, 8}, util::FloatData{1, &scale},
            util::IntData{1, &offset}));
        r.Add(w);
        r.Add(scale);
        r.Add(offset);
    }
    {
        std::vector<float> out(kActivations);
        float scale = 0.05f;
        int offset = -60;
        VexoCommon::Ulq(act.data(), out.data(), static_cast<int>(kActivations), util::FloatData{1, &scale},
            util::IntData{1, &offset}, 8);
        r.Add(out);
    }
    return r;
}

// The exit statuses a child uses.
constexpr int kChildSame = 0;
constexpr int kChildDiffers = 3;

// Leaves a forked child by exit(), the way a program would; under the thread sanitizer by
// _exit, as its OpenMP tool (Archer) crashes in the exit handlers of any forked child of an
// OpenMP program, ours or not.
[[noreturn]] void LeaveChild(int status)
{
#ifdef VEXO_TEST_TSAN
    _exit(status);
#else
    std::exit(status);
#endif
}

// Forks a child that runs every calibration, compares with expected and leaves by exit().
pid_t ForkCalibratingChild(const Results& expected)
{
    const pid_t pid = fork();
    if (pid == 0) {
        LeaveChild(RunEveryCalibration().bytes == expected.bytes ? kChildSame : kChildDiffers);
    }
    return pid;
}

// How the children of one test ended: hung ones were killed at the deadline.
struct Outcome {
    int same = 0;
    int differ = 0;
    int hung = 0;
    int other = 0;
};

Outcome WaitForChildren(const std::vector<pid_t>& children, std::chrono::seconds limit)
{
    const std::vector<int> codes = vexo_test::WaitForChildren(children, limit);
    Outcome out;
    out.same = vexo_test::CountOf(codes, kChildSame);
    out.differ = vexo_test::CountOf(codes, kChildDiffers);
    out.hung = vexo_test::CountOf(codes, vexo_test::kChildHung);
    out.other = static_cast<int>(codes.size()) - out.same - out.differ - out.hung;
    return out;
}

// Generous: a child's calibrations take well under a second without sanitizers.
constexpr std::chrono::seconds kDeadline{120};

// Two threads run every calibration in a loop (counting results that differ from expected)
// while this one forks children, spaced by spacing(c) so that the forks land at different
// points of their calibrations; child() runs in each child and leaves it. Waits for the
// children until limit, then stops the threads.
template <typename Spacing, typename Child>
Outcome ForkBesideBusyThreads(int count, Spacing spacing, Child child, std::chrono::seconds limit,
    const Results& expected, int& parentDiffers)
{
    std::atomic<bool> stop{false};
    std::atomic<int> differs{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (RunEveryCalibration().bytes != expected.bytes) {
                    differs.fetch_add(1);
                }
            }
        });
    }
    std::vector<pid_t> children;
    for (int c = 0; c < count; ++c) {
        std::this_thread::sleep_for(spacing(c));
        const pid_t pid = fork();
        if (pid == 0) {
            child();
        }
        if (pid <= 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        children.push_back(pid);
    }
    Outcome out = WaitForChildren(children, limit);
    out.other += count - static_cast<int>(children.size());
    stop.store(true);
    for (std::thread& t : busy) {
        t.join();
    }
    parentDiffers = differs.load();
    return out;
}

TEST(Fork, ChildrenOfAnIdleParentCalibrateAndExit)
{
    // The parent's teams (helpers, OpenMP's pool) exist and are idle at each fork.
    const Results expected = RunEveryCalibration();
    std::vector<pid_t> children;
    for (int c = 0; c < 5; ++c) {
        const pid_t pid = ForkCalibratingChild(expected);
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    const Outcome out = WaitForChildren(children, kDeadline);
    EXPECT_EQ(out.hung, 0);
    EXPECT_EQ(out.differ, 0);
    EXPECT_EQ(out.other, 0);
    EXPECT_EQ(out.same, 5);
    // The parent goes on as before.
    EXPECT_EQ(RunEveryCalibration().bytes, expected.bytes);
}

TEST(Fork, ChildrenForkedWhileOtherThreadsAreInTeamsCalibrateAndExit)
{
#ifdef VEXO_TEST_ASAN
    // This sanitizer's allocator keeps its locks across a fork: a child forked while another
    // thread refills its cache waits for ever in its first allocation, whatever it runs.
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe with threads allocating";
#endif
    const Results expected = RunEveryCalibration();
    int parentDiffers = 0;
    const Outcome out = ForkBesideBusyThreads(
        12, [](int c) { return std::chrono::milliseconds(3 + 7 * c); },
        [&] { LeaveChild(RunEveryCalibration().bytes == expected.bytes ? kChildSame : kChildDiffers); }, kDeadline,
        expected, parentDiffers);
    EXPECT_EQ(out.hung, 0);
    EXPECT_EQ(out.differ, 0);
    EXPECT_EQ(out.other, 0);
    EXPECT_EQ(out.same, 12);
    EXPECT_EQ(parentDiffers, 0);
}

int ThreadsOfThisProcess()
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int n = 0;
    for (const dirent* t = readdir(tasks); t != nullptr; t = readdir(tasks)) {
        n += t->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
    return n;
}

// OpenMP reads its settings as it starts, and GNU OpenMP's pool of the main thread is what
// a fork leaves stale: tests that need either fresh run again in a process of their own,
// this binary with the test's filter, the given OMP_ settings and kRerun naming the case.
constexpr const char* kRerun = "VEXO_TEST_RERUN";

// The case this process was started for, or null in the first run.
const char* RerunCase()
{
    return std::getenv(kRerun);
}

// Runs test (a gtest filter) again with the environment's OpenMP settings replaced by
// settings and kRerun set to mark; the exit status as waitpid gives it.
int Rerun(const std::string& test, const std::string& mark, const std::vector<std::string>& settings)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // OpenMP's tool (the thread sanitizer's Archer) stays: it is no setting of the team.
        const bool setting = std::strncmp(*e, "OMP_", 4) == 0 && std::strncmp(*e, "OMP_TOOL", 8) != 0;
        if (!setting && std::strncmp(*e, kRerun, std::strlen(kRerun)) != 0) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), settings.begin(), settings.end());
    env.emplace_back(std::string(kRerun) + "=" + mark);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    char self[] = "/proc/self/exe";
    char* argv[] = {self, &filter[0], nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(self, argv, envp.data());
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}



// A weight of 64 channels large enough that ARQ's every job has a piece for each of up to
// 64 threads.
constexpr unsigned kArqWeights = 1u << 20;

// A thread of the caller's that never calls the library, running once constructed: forks
// come after it has started, as one still starting may hold the C library's (or a
// sanitizer's) locks, which no library can help.
class IdleThread {
public:
    IdleThread()
        : thread_([this] {
              running_.store(true);
              while (!stop_.load()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
        while (!running_.load()) {
            std::this_thread::yield();
        }
    }
    ~IdleThread() { Stop(); }
    IdleThread(const IdleThread&) = delete;
    IdleThread& operator=(const IdleThread&) = delete;
    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<uint8_t> RunArq()
{
    std::vector<float> w = Spread(kArqWeights, 777, 10000.0f, -1.0f);
    std::vector<float> scale(kWeightChannels);
    std::vector<int> offset(kWeightChannels);
    Results r;
    r.Add(ArqQuantFloatPython(w.data(), kArqWeights, VexoCommon::ArqParam{8, true, false},
        util::FloatData{kWeightChannels, scale.data()}, util::IntData{kWeightChannels, offset.data()}));
    r.Add(w);
    r.Add(scale);
    r.Add(offset);
    return r.bytes;
}

std::vector<uint8_t> RunNuq()
{
    const std::vector<float> act = Activations();
    std::vector<double> w(act.begin(), act.begin() + kWeights);
    float scale = 0.0f;
    int offset = 0;
    Results r;
    r.Add(NuqQuantPython(w.data(), kWeights, VexoCommon::NuqParam{16, false, 8}, util::FloatData{1, &scale},
        util::IntData{1, &offset}));
    r.Add(w);
    r.Add(scale);
    r.Add(offset);
    return r.bytes;
}

TEST(Fork, PieceTeamOfAChildOfAThreadedParentIsFull)
{
    // The parent has threads (helpers, OpenMP's pool, an idle one of its own) at the fork.
    // A team of one would start no helper, fault or not.
    WithThreads(std::max(2, omp_get_max_threads()), [] {
        const std::vector<uint8_t> expected = RunArq();
        RunEveryCalibration();
        IdleThread idle;
        // The team is OpenMP's thread count, at most one per piece, and each member but the
        // caller a helper started in the child.
        const int team = std::min(omp_get_max_threads(), static_cast<int>(kWeightChannels));
        const pid_t pid = fork();
        if (pid == 0) {
            const int before = ThreadsOfThisProcess();
            const bool same = RunArq() == expected;
            const int started = ThreadsOfThisProcess() - before;
            LeaveChild(same ? std::min(200, std::max(0, started)) : 250);
        }
        idle.Stop();
        ASSERT_GT(pid, 0);
        const int status = vexo_test::WaitForChild(pid, kDeadline);
        EXPECT_NE(status, 250) << "the child's bits differ";
        EXPECT_EQ(status, team - 1) << "helpers the child started";
    });
}

TEST(Fork, ChildThatRaisesItsThreadCountRunsNuq)
{
#ifdef VEXO_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe with threads allocating";
#endif
#ifdef KMP_VERSION_MAJOR
    // The hang this catches is GNU OpenMP's stale pool. LLVM's runtime (the thread
    // sanitizer's build) builds a pool afresh in a child; under its race tool one child of
    // a busy parent in some 280 once waited past the deadline, a fault outside this test.
    GTEST_SKIP() << "GNU OpenMP's fault; LLVM's OpenMP and its race tool are not under test here";
#endif
    // The forking thread has run OpenMP's teams, and other threads are in calibrations.
    const std::vector<uint8_t> expected = RunNuq();
    const Results calibrations = RunEveryCalibration();
    int parentDiffers = 0;
    const Outcome out = ForkBesideBusyThreads(
        10, [](int c) { return std::chrono::milliseconds(3 + 5 * c); },
        [&] {
            omp_set_num_threads(4);
            const bool same = RunNuq() == expected && omp_get_max_threads() == 4;
            LeaveChild(same ? kChildSame : kChildDiffers);
        },
        std::chrono::seconds(60), calibrations, parentDiffers);
    EXPECT_EQ(out.hung, 0);
    EXPECT_EQ(out.differ, 0);
    EXPECT_EQ(out.other, 0);
    EXPECT_EQ(parentDiffers, 0);
}

TEST(Fork, ChildKeepsTheCallersOpenMpSettings)
{
    if (RerunCase() == nullptr) {
        const int status = Rerun("Fork.ChildKeepsTheCallersOpenMpSettings", "settings", {"OMP_NUM_THREADS=6"});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return;
    }
    // A program whose main thread has never opened a region of its own, with a thread that
    // never calls the library, forks; the child's own region must get its full team.
    ASSERT_EQ(omp_get_max_threads(), 6);
    IdleThread idle;
    const pid_t pid = fork();
    if (pid == 0) {
        int team = 0;
        const int max = omp_get_max_threads();
#pragma omp parallel
        {
#pragma omp single
            team = omp_get_num_threads();
        }
        // Its exit is not what is tested here (the sanitizers' exit checks wait on the
        // idle thread's absent twin).
        _exit(max == 6 && team == 6 ? 0 : 10 * std::min(max, 9) + std::min(team, 9));
    }
    idle.Stop();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(vexo_test::WaitForChild(pid, std::chrono::seconds(60)), 0) << "10 * the child's thread count + its team";
}

// Under OMP_THREAD_LIMIT the process never has more threads than the limit (the test's own
// one included), every kind of team run; a limit of one starts no thread at all.
TEST(TeamSize, ThreadLimitHoldsForTheProcess)
{
    const char* mark = RerunCase();
    if (mark != nullptr) {
        const int limit = std::atoi(mark);
        ASSERT_EQ(omp_get_thread_limit(), limit);
        ASSERT_EQ(omp_get_max_threads(), 8);
        // The thread sanitizer starts a thread of its own with the process's first one.
        std::thread([] {}).join();
        const int before = ThreadsOfThisProcess();
        RunEveryCalibration();
        RunEveryCalibration();
        EXPECT_LE(ThreadsOfThisProcess() - before, limit - 1);
        if (limit == 1) {
            EXPECT_EQ(ThreadsOfThisProcess(), before);
        }
        return;
    }
    for (const int limit : {1, 2, 3}) {
        const std::string value = std::to_string(limit);
        const int status = Rerun("TeamSize.ThreadLimitHoldsForTheProcess", value,
            {"OMP_THREAD_LIMIT=" + value, "OMP_NUM_THREADS=8"});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "limit " << limit << ", status " << status;
    }
}

// ---- What the forking thread ran --------------------------------------------------------

// GNU OpenMP keeps a pool of threads for each thread that has opened a region, and a child
// keeps the pool's bookkeeping without its threads. Whatever ran on the thread that forks
// (the library's regions, its piece team on OpenMP's threads under a limit, the caller's
// own region), every region in the child gets the team its settings ask for and ends: the
// caller's own, the simulated device's and the library's.

enum class Before { Nuq, Arq, OwnRegion };

struct ForkCase {
    const char* name;
    Before before;      // what the forking thread runs before each fork
    bool idleThread;    // another thread of the parent's at the fork
    const char* limit;  // OMP_THREAD_LIMIT, or null
    int team;           // the team of every region in the child
};

const ForkCase kForkCases[] = {
    {"nuq", Before::Nuq, false, nullptr, 4},
    {"nuq-idle", Before::Nuq, true, nullptr, 4},
    {"arq-under-limit", Before::Arq, false, "2", 2},
    {"arq-under-limit-idle", Before::Arq, true, "2", 2},
    {"own-region", Before::OwnRegion, false, nullptr, 4},
    {"own-region-idle", Before::OwnRegion, true, nullptr, 4},
};

// What one child checks; each check runs in a child of its own, so that a hang in one
// does not hide the others. Grandchild: the child runs the library, then forks a child
// of its own that runs its own region and the library.
enum class InChild { OwnRegion, DeviceCall, Library, Grandchild };

// The team of a region of the caller's own.
int OwnRegionTeam()
{
    int team = 0;
#pragma omp parallel
    {
#pragma omp single
        team = omp_get_num_threads();
    }
    return team;
}

// A call that runs blocks on the simulated device: ARQ of 64 channels.
int DeviceCall()
{
    std::vector<double> w(kWeights);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<double>(static_cast<int>(i * 7919 % 2001) - 1000) / 997.0;
    }
    std::vector<float> scale(kWeightChannels);
    std::vector<int> offset(kWeightChannels);
    return ArqQuantDoublePythonGPU(w.data(), kWeights, VexoCommon::ArqParam{8, true, false},
        util::FloatData{kWeightChannels, scale.data()}, util::IntData{kWeightChannels, offset.data()});
}

// Exit codes of a child: 0 when the check holds, else 10 + what it found (a team, a status).
int Check(InChild check, int team, const std::vector<uint8_t>& nuq)
{
    if (omp_get_max_threads() != 4) {
        return 9;
    }
    switch (check) {
    case InChild::OwnRegion: {
        const int got = OwnRegionTeam();
        return got == team ? 0 : 10 + std::min(got, 100);
    }
    case InChild::DeviceCall: {
        const int status = DeviceCall();
        return status == 0 ? 0 : 200;
    }
    case InChild::Library: {
        const int got = vexo_team::RegionThreads();
        return got != team ? 10 + std::min(got, 100) : RunNuq() == nuq ? 0 : 201;
    }
    case InChild::Grandchild: {
        if (RunNuq() != nuq) {
            return 201;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const int got = OwnRegionTeam();
            _exit(got != team ? 10 + std::min(got, 100) : RunNuq() == nuq ? 0 : 201);
        }
        const int code = pid < 0 ? 203 : vexo_test::WaitForChild(pid, std::chrono::seconds(30));
        return code < 0 ? 204 : code;
    }
    }
    return 202;
}

TEST(Fork, EveryRegionOfAChildGetsItsTeamWhateverTheForkingThreadRan)
{
#ifdef KMP_VERSION_MAJOR
    GTEST_SKIP() << "LLVM's OpenMP builds its pools afresh in a child";
#endif
    const char* mark = RerunCase();
    if (mark == nullptr) {
        for (const ForkCase& c : kForkCases) {
            std::vector<std::string> settings = {"OMP_NUM_THREADS=4"};
            if (c.limit != nullptr) {
                settings.push_back(std::string("OMP_THREAD_LIMIT=") + c.limit);
            }
            const int status = Rerun("Fork.EveryRegionOfAChildGetsItsTeamWhateverTheForkingThreadRan", c.name, settings);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
        }
        return;
    }
    const ForkCase* found = nullptr;
    for (const ForkCase& c : kForkCases) {
        found = std::strcmp(c.name, mark) == 0 ? &c : found;
    }
    ASSERT_NE(found, nullptr) << mark;
    const ForkCase& c = *found;
    const std::vector<uint8_t> nuq = RunNuq();
    std::unique_ptr<IdleThread> idle(c.idleThread ? new IdleThread : nullptr);
    for (const InChild check : {InChild::OwnRegion, InChild::DeviceCall, InChild::Library, InChild::Grandchild}) {
        switch (c.before) {
        case Before::Nuq:
            RunNuq();
            break;
        case Before::Arq:
            RunArq();
            break;
        case Before::OwnRegion:
            OwnRegionTeam();
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(Check(check, c.team, nuq));
        }
        ASSERT_GT(pid, 0);
        const int code = vexo_test::WaitForChild(pid, std::chrono::seconds(60));
        EXPECT_EQ(code, 0) << c.name << ", check " << static_cast<int>(check)
                           << " (-1: hung; 10 + the team it got; 200: the device call failed; 204: the "
                              "grandchild hung)";
    }
    // The caller's settings are its own.
    EXPECT_EQ(omp_get_max_threads(), 4);
    EXPECT_EQ(omp_get_dynamic(), 0);
}

TEST(Fork, ChildForkedInsideARegionRunsTheLibraryOnOneThread)
{
#ifdef KMP_VERSION_MAJOR
    GTEST_SKIP() << "LLVM's OpenMP builds its pools afresh in a child";
#endif
    // The pool of a thread inside a region is in use and cannot be ended before the fork;
    // a child that leaves a region of one thread finds it stale, and the library's regions
    // and the device's blocks there take one thread instead of waiting for it.
    WithThreads(4, [] {
        const std::vector<uint8_t> nuq = RunNuq();
        pid_t pid = -1;
#pragma omp parallel num_threads(1)
        {
            pid = fork();
            if (pid == 0) {
                // Only the child's own thread: the region ends at once.
            }
        }
        if (pid == 0) {
            const int team = vexo_team::RegionThreads();
            const bool ok = team == 1 && RunNuq() == nuq && DeviceCall() == 0;
            _exit(ok ? 0 : 10 + std::min(team, 100));
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(vexo_test::WaitForChild(pid, std::chrono::seconds(60)), 0) << "-1: hung; 10 + the library's team";
    });
}

// ---- No team inside a team ------------------------------------------------------------------

// The most threads this process had at once while f ran, the sampling thread included.
template <typename F>
int PeakThreadsWhile(F f)
{
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const int now = ThreadsOfThisProcess();
            if (now > peak.load(std::memory_order_relaxed)) {
                peak.store(now, std::memory_order_relaxed);
            }
        }
    });
    f();
    done.store(true);
    sampler.join();
    return peak.load();
}

std::vector<int> ShiftSearch()
{
    std::vector<std::vector<int>> channels(64, std::vector<int>(4096));
    uint32_t s = 99;
    for (std::vector<int>& c : channels) {
        for (int& v : c) {
            s = s * 1664525u + 1013904223u;
            v = static_cast<int>(s >> 12) - (1 << 19);
        }
    }
    std::vector<int> shifts;
    VexoCommon::SearchShiftBits(channels, shifts);
    return shifts;
}

// With nesting allowed, a calibration called on its own or from every thread of a
// caller's region adds no thread beyond one team: a region the library opens inside a
// region runs on the thread that opens it. The bits are the same.
TEST(TeamSize, NoTeamInsideATeam)
{
    const char* mark = RerunCase();
    if (mark == nullptr) {
        for (const char* nesting : {"OMP_MAX_ACTIVE_LEVELS=4", "OMP_NESTED=true"}) {
            const int status = Rerun("TeamSize.NoTeamInsideATeam", nesting, {"OMP_NUM_THREADS=4", nesting});
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << nesting << ", status " << status;
        }
        const int status = Rerun("TeamSize.NoTeamInsideATeam", "list", {"OMP_NUM_THREADS=4,4"});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "4,4, status " << status;
        return;
    }
    ASSERT_GT(omp_get_max_active_levels(), 1);
    ASSERT_EQ(omp_get_max_threads(), 4);
    // Every team the calls below may use is started first.
    const std::vector<int> shifts = ShiftSearch();
    const Results expected = RunEveryCalibration();
    const int before = ThreadsOfThisProcess();

    EXPECT_LE(PeakThreadsWhile([] { ShiftSearch(); }) - before, 1) << "the shift search";

    std::vector<uint8_t> same(4, 0);
    const int peak = PeakThreadsWhile([&] {
#pragma omp parallel num_threads(4)
        {
            same[static_cast<size_t>(omp_get_thread_num())] =
                ShiftSearch() == shifts && RunEveryCalibration().bytes == expected.bytes;
        }
    });
    EXPECT_LE(peak - before, 1) << "every calibration from a region of four threads";
    EXPECT_EQ(same, std::vector<uint8_t>(4, 1));
}

}  // namespace
