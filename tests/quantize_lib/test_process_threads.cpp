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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "arq.h"
#include "cast.h"
#include "hfmg.h"
#include "ifmr.h"
#include "nuq.h"
#include "ulq.h"

#if defined(__SANITIZE_THREAD__)
#define VEXO_TEST_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define VEXO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXO_TEST_TSAN 1
#elif __has_feature(address_sanitizer)
#define VEXO_TEST_ASAN 1
#endif
#endif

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

std::vector<float> Activations()
{
    std::vector<float> x(kActivations);
    uint32_t s = 12345;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(s >> 8) % 20000) / 1000.0f - 3.0f;
    }
    return x;
}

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

// Forks a child that runs every calibration, compares with expected and leaves by exit().
pid_t ForkCalibratingChild(const Results& expected)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int status = RunEveryCalibration().bytes == expected.bytes ? kChildSame : kChildDiffers;
#ifdef VEXO_TEST_TSAN
        // The sanitizer's OpenMP tool (Archer) crashes in the exit handlers of any forked
        // child of an OpenMP program, ours or not: there the child leaves without them.
        _exit(status);
#else
        std::exit(status);
#endif
    }
    return pid;
}

// Waits for the children until the deadline; those still running then are killed and
// counted as hung.
struct Outcome {
    int same = 0;
    int differ = 0;
    int hung = 0;
    int other = 0;
};

Outcome WaitForChildren(std::vector<pid_t> children, std::chrono::seconds limit)
{
    Outcome out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!children.empty()) {
        for (size_t i = 0; i < children.size();) {
            int status = 0;
            const pid_t done = waitpid(children[i], &status, WNOHANG);
            if (done == 0) {
                ++i;
                continue;
            }
            if (done == children[i] && WIFEXITED(status) && WEXITSTATUS(status) == kChildSame) {
                ++out.same;
            } else if (done == children[i] && WIFEXITED(status) && WEXITSTATUS(status) == kChildDiffers) {
                ++out.differ;
            } else {
                ++out.other;
            }
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (children.empty()) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            for (const pid_t pid : children) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                ++out.hung;
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
}

// Generous: a child's calibrations take well under a second without sanitizers.
constexpr std::chrono::seconds kDeadline{120};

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
    std::atomic<bool> stop{false};
    std::atomic<int> parentDiffers{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (RunEveryCalibration().bytes != expected.bytes) {
                    parentDiffers.fetch_add(1);
                }
            }
        });
    }
    std::vector<pid_t> children;
    for (int c = 0; c < 12; ++c) {
        // Forks land at different points of the other threads' calibrations.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * c));
        const pid_t pid = ForkCalibratingChild(expected);
        if (pid <= 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        children.push_back(pid);
    }
    const Outcome out = WaitForChildren(children, kDeadline);
    stop.store(true);
    for (std::thread& t : busy) {
        t.join();
    }
    EXPECT_EQ(out.hung, 0);
    EXPECT_EQ(out.differ, 0);
    EXPECT_EQ(out.other, 0);
    EXPECT_EQ(out.same, static_cast<int>(children.size()));
    EXPECT_EQ(parentDiffers.load(), 0);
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

constexpr const char* kUnderLimit = "VEXO_TEST_UNDER_THREAD_LIMIT";

TEST(TeamSize, ThreadLimitOfOneStartsNoThread)
{
    if (std::getenv(kUnderLimit) != nullptr) {
        ASSERT_EQ(omp_get_thread_limit(), 1);
        ASSERT_EQ(omp_get_max_threads(), 8);
        const int before = ThreadsOfThisProcess();
        RunEveryCalibration();
        EXPECT_EQ(ThreadsOfThisProcess(), before);
        return;
    }
    // OpenMP reads its settings as it starts: the test runs again in a process of its own.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OMP_", 4) != 0) {
            env.emplace_back(*e);
        }
    }
    env.emplace_back("OMP_THREAD_LIMIT=1");
    env.emplace_back("OMP_NUM_THREADS=8");
    env.emplace_back(std::string(kUnderLimit) + "=1");
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=TeamSize.ThreadLimitOfOneStartsNoThread";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, &filter[0], nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(self, argv, envp.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
