// Record files in a program that forks. A child forked while another thread of the parent
// holds the writers' semaphore or a lock on a record file inherits neither: it writes a
// record file of its own, and reads or splices the file being written (after that write,
// never in the middle of it); the parent's write in flight completes; and a child that
// lives long holds up none of the parent's reads and writes. The forking thread's own hold
// of the semaphore stays its hold in the child. Every child and every call under test runs
// against a deadline, so a hang fails the test. A lock that fails is reported.
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_processes.h"
#include "proto_simulator.h"
#include "record_file.h"
#include "record_test_util.h"
#include "record_writer.h"
#include "stdout_capture.h"
#include "vexo_status.h"

#ifdef VEXO_TEST_TSAN
// The in-place cases start threads in a child of the test process (a death test).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

// A seam in flock for the whole process, the libraries under test included:
// - it can fail with a given errno;
// - the first lock granted on a given file can hold its thread there until released, so
//   that a fork lands exactly while that thread holds the lock (and, for a layer writer,
//   the semaphore), and not while it is inside the allocator.
namespace {
std::atomic<int> g_flockError{0};
std::atomic<ino_t> g_parkOn{0};
std::atomic<bool> g_parked{false};
std::atomic<bool> g_unpark{false};
}  // namespace

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) noexcept
{
    if (const int error = g_flockError.load()) {
        errno = error;
        return -1;
    }
    const int ret = static_cast<int>(syscall(SYS_flock, fd, operation));
    ino_t armed = g_parkOn.load();
    struct stat st;
    if (ret == 0 && armed != 0 && fstat(fd, &st) == 0 && st.st_ino == armed &&
        g_parkOn.compare_exchange_strong(armed, 0)) {
        g_parked = true;
        while (!g_unpark) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return ret;
}

namespace {

using Clock = std::chrono::steady_clock;

// Generous: every call here takes milliseconds without sanitizers.
constexpr std::chrono::seconds kDeadline{10};

std::string Record(const std::string& key, const std::string& lines)
{
    return "record {\n  key: \"" + key + "\"\n  value {\n" + lines + "  }\n}\n";
}

constexpr int kLayers = 20;

std::string BaseFile()
{
    std::string text;
    for (int i = 0; i < kLayers; ++i) {
        text += Record("layer" + std::to_string(i), "    scale_d: 0.5\n");
    }
    return text + Record("parent", "    scale_d: 1\n");
}

ino_t Inode(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

bool WaitUntil(const std::atomic<bool>& flag, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!flag && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag;
}

// What a thread of the parent does to the file while the forks happen; each leaves a
// mark that a reader can find afterwards.
struct Holder {
    const char* name;
    std::function<int(const std::string& file)> call;
    const char* mark;  // in the parsed file once the call is done; nullptr: a reader
};

const std::vector<Holder>& Holders()
{
    static const std::vector<Holder> holders = {
        {"WriteDataToRecordFile",
            [](const std::string& file) {
                const float scale = 7.5f;
                const int offset = 3;
                return VexoTfOp::WriteDataToRecordFile(&scale, &offset, "parent", file, "INT8");
            },
            "offset_d: 3"},
        {"RecordScaleOffsetWeight",
            [](const std::string& file) {
                float scale = 7.5f;
                int offset = 4;
                return RecordScaleOffsetWeight(file, "parent", util::FloatData{1, &scale}, util::IntData{1, &offset});
            },
            "offset_w: 4"},
        {"ParseRecordFile",
            [](const std::string& file) {
                vexo_tf::InnerData tree;
                return vexo_tf::ParseRecordFile(file, tree);
            },
            nullptr},
    };
    return holders;
}

const Holder& HolderNamed(const std::string& name)
{
    for (const Holder& holder : Holders()) {
        if (name == holder.name) {
            return holder;
        }
    }
    std::abort();
}

// A call of holder on another thread, stopped while it holds its lock on file.
class Parked {
public:
    Parked(const Holder& holder, const std::string& file)
    {
        g_unpark = false;
        g_parked = false;
        g_parkOn = Inode(file);
        thread_ = std::thread([this, &holder, file] { status_ = holder.call(file); });
        parked_ = WaitUntil(g_parked, kDeadline);
    }
    ~Parked() { Finish(); }
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;

    bool Holding() const { return parked_; }
    int Finish()
    {
        g_unpark = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        g_parkOn = 0;
        return status_;
    }

private:
    std::thread thread_;
    bool parked_ = false;
    int status_ = -1;
};

// A child that runs body and leaves by _exit (the thread sanitizer's OpenMP tool crashes
// in the exit handlers of forked children), with 0 when body succeeded.
pid_t ForkChild(const std::function<bool()>& body)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        _exit(body() ? 0 : 1);
    }
    return pid;
}

struct Outcome {
    int ok = 0;
    int failed = 0;
    int hung = 0;
};

// Waits for the children until the deadline; those still running then are killed and
// counted as hung.
Outcome WaitForChildren(const std::vector<pid_t>& children, std::chrono::seconds limit = kDeadline)
{
    const std::vector<int> codes = vexo_test::WaitForChildren(children, limit);
    Outcome out;
    out.ok = vexo_test::CountOf(codes, 0);
    out.hung = vexo_test::CountOf(codes, vexo_test::kChildHung);
    out.failed = static_cast<int>(codes.size()) - out.ok - out.hung;
    return out;
}

std::string ParsedText(const std::string& file, int& status)
{
    vexo_tf::InnerData tree;
    status = vexo_tf::ParseRecordFile(file, tree);
    return tree.Dump();
}

// What a forked child does.
enum class ChildDoes { WriteOwnFile, Parse, Splice };

const char* NameOf(ChildDoes what)
{
    switch (what) {
        case ChildDoes::WriteOwnFile:
            return "writes its own file";
        case ChildDoes::Parse:
            return "parses the file";
        case ChildDoes::Splice:
            return "splices into the file";
    }
    return "";
}

// Child c's work; a parse must see the whole of a write that was in flight at the fork
// (mark), as the child waits for it.
bool ChildWork(ChildDoes what, const std::string& file, const std::string& own, int c, const char* mark)
{
    switch (what) {
        case ChildDoes::WriteOwnFile: {
            const float scale = 2.5f;
            const int offset = 100 + c;
            int status = -1;
            return VexoTfOp::WriteDataToRecordFile(&scale, &offset, "child", own, "INT8") == 0 &&
                ParsedText(own, status).find("offset_d: " + std::to_string(offset)) != std::string::npos &&
                status == 0;
        }
        case ChildDoes::Parse: {
            int status = -1;
            const std::string text = ParsedText(file, status);
            return status == 0 && (mark == nullptr || text.find(mark) != std::string::npos);
        }
        case ChildDoes::Splice: {
            float scale = 2.5f;
            int offset = 100 + c;
            return RecordScaleOffsetWeight(file, "layer" + std::to_string(c % kLayers), util::FloatData{1, &scale},
                       util::IntData{1, &offset}) == 0;
        }
    }
    return false;
}

// Children that spliced left their offsets in the file, none lost.
bool SplicesKept(const std::string& file, int children, std::string& why)
{
    const std::string text = ReadText(file);
    for (int c = 0; c < children; ++c) {
        if (text.find("offset_w: " + std::to_string(100 + c) + "\n") == std::string::npos) {
            why = "the splice of child " + std::to_string(c) + " is lost";
            return false;
        }
    }
    return true;
}

// One round: holder stops on another thread while it holds the lock on file; children
// are forked then and do their work; the holder goes on. False with why on any fault.
bool ForkWhileHeld(const TempDir& dir, const std::string& file, const Holder& holder, ChildDoes what, int children,
    std::string& why)
{
    std::vector<pid_t> pids;
    int held = -1;
    {
        Parked parked(holder, file);
        if (!parked.Holding()) {
            why = "the holder never took its lock";
            return false;
        }
        for (int c = 0; c < children; ++c) {
            const std::string own = dir.File("own" + std::to_string(c) + ".txt");
            WriteText(own, "");
            const pid_t pid = ForkChild([&, c] { return ChildWork(what, file, own, c, holder.mark); });
            if (pid < 0) {
                why = "fork failed";
                break;
            }
            pids.push_back(pid);
        }
        held = parked.Finish();
    }
    const Outcome out = WaitForChildren(pids);
    if (held != 0 || out.hung != 0 || out.failed != 0 || out.ok != children) {
        why = std::string("holder status ") + std::to_string(held) + "; children: " + std::to_string(out.ok) +
            " ok, " + std::to_string(out.failed) + " failed, " + std::to_string(out.hung) + " hung";
        return false;
    }
    int status = -1;
    if (holder.mark != nullptr && ParsedText(file, status).find(holder.mark) == std::string::npos) {
        why = "the holder's write is missing";
        return false;
    }
    return what != ChildDoes::Splice || SplicesKept(file, children, why);
}

struct Case {
    const char* holder;
    ChildDoes what;
};

// Children forked while a writer or reader of the parent holds the semaphore or a lock:
// the same file for the file's own lock, another one for the semaphore.
const Case kCases[] = {
    {"WriteDataToRecordFile", ChildDoes::WriteOwnFile},
    {"WriteDataToRecordFile", ChildDoes::Parse},
    {"WriteDataToRecordFile", ChildDoes::Splice},
    {"RecordScaleOffsetWeight", ChildDoes::Parse},
    {"RecordScaleOffsetWeight", ChildDoes::Splice},
    {"ParseRecordFile", ChildDoes::Splice},
};
constexpr int kChildren = 4;

TEST(RecordFork, ChildrenOfAParentHoldingTheLocksWorkAndHangNot)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.holder) + ", child " + NameOf(c.what));
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, BaseFile());
        std::string why;
        EXPECT_TRUE(ForkWhileHeld(dir, file, HolderNamed(c.holder), c.what, kChildren, why)) << why;
    }
}

// The same where the file is rewritten in place (nothing can be created in its
// directory): the lock stays on the one file throughout.
TEST(RecordFork, ChildrenOfAParentRewritingInPlaceWorkAndHangNot)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.holder) + ", child " + NameOf(c.what));
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, BaseFile());
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        // The children's own files are made first; the directory then lets nobody create one.
        for (int k = 0; k < kChildren; ++k) {
            const std::string own = dir.File("own" + std::to_string(k) + ".txt");
            WriteText(own, "");
            ASSERT_EQ(chmod(own.c_str(), 0666), 0);
        }
        ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
        const ino_t inode = Inode(file);
        ExpectAsUnprivileged([&] {
            std::string why;
            const bool ok = ForkWhileHeld(dir, file, HolderNamed(c.holder), c.what, kChildren, why);
            if (!ok) {
                std::fprintf(stderr, "%s\n", why.c_str());
            }
            return ok && Inode(file) == inode;
        });
        chmod(dir.Path().c_str(), 0700);
    }
}

// A child that lives long, forked while the parent held a lock, holds up none of the
// parent's later reads and writes of that file.
bool ParentWorksWhileAChildLives(const std::string& file, const Holder& holder, const Holder& then,
    std::string& why)
{
    int lifeline[2];
    if (pipe(lifeline) != 0) {
        why = "no pipe";
        return false;
    }
    pid_t child = -1;
    {
        Parked parked(holder, file);
        if (!parked.Holding()) {
            why = "the holder never took its lock";
            return false;
        }
        child = ForkChild([&] {
            close(lifeline[1]);
            pollfd wait{lifeline[0], POLLIN, 0};
            poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
            return true;
        });
        if (parked.Finish() != 0) {
            why = "the holder failed";
        }
    }
    close(lifeline[0]);
    std::atomic<bool> done{false};
    int status = -1;
    std::thread parent([&] {
        status = then.call(file);
        done = true;
    });
    const bool inTime = WaitUntil(done, std::chrono::seconds(10));
    close(lifeline[1]);  // the child leaves
    if (!inTime) {
        kill(child, SIGKILL);
    }
    parent.join();
    waitpid(child, nullptr, 0);
    if (!inTime) {
        why = std::string(then.name) + " waited for the child";
    } else if (status != 0) {
        why = std::string(then.name) + " failed";
    }
    return why.empty();
}

struct LongLivedCase {
    const char* holder;  // holds the lock at the fork
    const char* then;    // the parent's call while the child lives
    bool inPlace;
};

const LongLivedCase kLongLived[] = {
    {"ParseRecordFile", "WriteDataToRecordFile", false},
    {"ParseRecordFile", "RecordScaleOffsetWeight", false},
    {"WriteDataToRecordFile", "ParseRecordFile", true},
    {"WriteDataToRecordFile", "RecordScaleOffsetWeight", true},
    {"RecordScaleOffsetWeight", "ParseRecordFile", true},
};

TEST(RecordFork, ALongLivedChildHoldsUpNoneOfTheParentsCalls)
{
    for (const LongLivedCase& c : kLongLived) {
        SCOPED_TRACE(std::string(c.holder) + " at the fork, then " + c.then + (c.inPlace ? ", in place" : ""));
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, BaseFile());
        const Holder& holder = HolderNamed(c.holder);
        const Holder& then = HolderNamed(c.then);
        if (!c.inPlace) {
            std::string why;
            EXPECT_TRUE(ParentWorksWhileAChildLives(file, holder, then, why)) << why;
            continue;
        }
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
        ExpectAsUnprivileged([&] {
            std::string why;
            const bool ok = ParentWorksWhileAChildLives(file, holder, then, why);
            if (!ok) {
                std::fprintf(stderr, "%s\n", why.c_str());
            }
            return ok;
        });
        chmod(dir.Path().c_str(), 0700);
    }
}

// Standard output goes nowhere while it lives.
class QuietStdout {
public:
    QuietStdout() : saved_((std::fflush(stdout), dup(STDOUT_FILENO)))
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// Forks at varying moments of a parent thread that rewrites the file in a loop, so that
// they also land while it opens, reads, replaces or closes.
TEST(RecordFork, ChildrenForkedAtAnyMomentOfAWriterLoop)
{
#ifdef VEXO_TEST_ASAN
    // This sanitizer's allocator keeps its locks across a fork: a child forked while another
    // thread allocates waits for ever in its first allocation, whatever it runs. The forks
    // above land while the writer is stopped outside the allocator.
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe with threads allocating";
#endif
    constexpr int kForks = 18;
    const QuietStdout quiet;  // the splicer's report of every round
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, BaseFile());
    std::atomic<bool> stop{false};
    std::atomic<int> writerFailures{0};
    std::thread writer([&] {
        for (int round = 0; !stop; ++round) {
            const Holder& holder = Holders()[static_cast<std::size_t>(round) % Holders().size()];
            writerFailures += holder.call(file) != 0;
        }
    });
    const ChildDoes kinds[] = {ChildDoes::WriteOwnFile, ChildDoes::Parse, ChildDoes::Splice};
    std::vector<pid_t> pids;
    int splicers = 0;
    for (int c = 0; c < kForks; ++c) {
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 700 * (c % 7)));
        const ChildDoes what = kinds[c % 3];
        // Splicers take the layers 0, 1, 2, ... in turn, as SplicesKept expects.
        const int slot = what == ChildDoes::Splice ? splicers++ : c;
        const std::string own = dir.File("own" + std::to_string(c) + ".txt");
        WriteText(own, "");
        const pid_t pid = ForkChild([&, what, slot] { return ChildWork(what, file, own, slot, nullptr); });
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    const Outcome out = WaitForChildren(pids);
    stop = true;
    writer.join();
    EXPECT_EQ(out.hung, 0);
    EXPECT_EQ(out.failed, 0);
    EXPECT_EQ(out.ok, kForks);
    EXPECT_EQ(writerFailures.load(), 0);
    std::string why;
    EXPECT_TRUE(SplicesKept(file, splicers, why)) << why;
}

// What a thread that forks while it holds the semaphore itself (an operator layer around
// its ComputeDeqScale calls) does, and the thread that holds it at the fork.
class OwnHold {
public:
    OwnHold() : sem_(VexoTfOp::Initializer::GetInstance().sem) {}
    // sem_wait, then a ComputeDeqScale call in the hold, as an operator layer makes them.
    bool Take()
    {
        const float src[] = {2.0f, 3.0f};
        float dst[2];
        return sem_wait(&sem_) == 0 && VexoTfOp::ComputeDeqScale(dst, src, 0.5f, 2) == 0;
    }
    void Post() { sem_post(&sem_); }

private:
    sem_t& sem_;
};

int SemValue()
{
    int value = -1;
    sem_getvalue(&VexoTfOp::Initializer::GetInstance().sem, &value);
    return value;
}

// Another thread of the parent that takes the semaphore as an operator layer does (or
// only waits for it) and holds it until released.
class OtherHolder {
public:
    explicit OtherHolder(bool callsComputeDeqScale = true)
        : thread_([this, callsComputeDeqScale] {
              OwnHold hold;
              taken_ = callsComputeDeqScale ? hold.Take() : sem_wait(&VexoTfOp::Initializer::GetInstance().sem) == 0;
              holding_ = true;
              while (!release_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              hold.Post();
          })
    {
        WaitUntil(holding_, kDeadline);
    }
    ~OtherHolder()
    {
        release_ = true;
        thread_.join();
    }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;
    bool Holding() const { return holding_ && taken_; }

private:
    std::atomic<bool> taken_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// A layer writer of another thread, started while the semaphore is taken: it waits for it.
class WaitingWriter {
public:
    explicit WaitingWriter(const std::string& file)
        : thread_([this, file] {
              started_ = true;
              const float scale = 1.0f;
              const int offset = 9;
              status_ = VexoTfOp::WriteDataToRecordFile(&scale, &offset, "waiter", file, "INT8");
          })
    {
        WaitUntil(started_, kDeadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
    }
    ~WaitingWriter() { Finish(); }
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;
    int Finish()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        return status_;
    }

private:
    std::atomic<bool> started_{false};
    int status_ = -1;
    std::thread thread_;
};

// The child keeps the forking thread's own hold, so that the post its code makes there
// frees it once; a hold of any other thread, which the child does not have, is free
// there. Each row forks once its scene is set and lets the child report the value it
// found; a child that found the hold kept posts it, and every child then writes.
TEST(RecordFork, TheChildKeepsTheForkingThreadsOwnHoldOnly)
{
    struct Row {
        const char* scene;
        int inChild;  // the semaphore's value the child finds
        std::function<bool(const std::string& file, const std::function<bool()>& fork)> run;
    };
    const Row rows[] = {
        {"the forking thread holds it", 0,
            [](const std::string&, const std::function<bool()>& fork) {
                OwnHold hold;
                const bool ok = hold.Take() && fork();
                hold.Post();
                return ok;
            }},
        {"another thread holds it", 1,
            [](const std::string&, const std::function<bool()>& fork) {
                const OtherHolder other;
                return other.Holding() && fork();
            }},
        {"another thread holds it after a hold of the forking thread", 1,
            [](const std::string&, const std::function<bool()>& fork) {
                OwnHold hold;
                const bool took = hold.Take();
                hold.Post();
                const OtherHolder other;
                return took && other.Holding() && fork();
            }},
        {"a writer of another thread took it after a hold of the forking thread", 1,
            [](const std::string& file, const std::function<bool()>& fork) {
                OwnHold hold;
                const bool took = hold.Take();
                std::unique_ptr<Parked> writer;
                std::thread starter([&] { writer = std::make_unique<Parked>(HolderNamed("WriteDataToRecordFile"), file); });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer waits for it
                hold.Post();  // and takes it, then stops in its file lock
                starter.join();
                const bool ok = took && writer->Holding() && fork();
                return writer->Finish() == 0 && ok;
            }},
        {"another thread waited for it after a writer that followed a hold of the forking thread", 1,
            [](const std::string& file, const std::function<bool()>& fork) {
                OwnHold hold;
                const bool took = hold.Take();
                hold.Post();
                const bool wrote = HolderNamed("WriteDataToRecordFile").call(file) == 0;
                const OtherHolder other(false);
                return took && wrote && other.Holding() && fork();
            }},
        {"the forking thread holds it while a writer of another thread waits", 0,
            [](const std::string& file, const std::function<bool()>& fork) {
                OwnHold hold;
                const bool took = hold.Take();
                WaitingWriter writer(file);
                const bool ok = took && fork();
                hold.Post();
                return writer.Finish() == 0 && ok;
            }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scene);
        TempDir dir;
        const std::string file = dir.File("record.txt");
        const std::string own = dir.File("own.txt");
        WriteText(file, BaseFile());
        WriteText(own, "");
        pid_t child = -1;
        const bool ran = row.run(file, [&] {
            child = ForkChild([&] {
                const int found = SemValue();
                if (found == 0) {
                    OwnHold().Post();  // what the forking thread's own code does next
                }
                if (found != row.inChild || SemValue() != 1) {
                    return false;
                }
                return ChildWork(ChildDoes::WriteOwnFile, "", own, 0, nullptr);
            });
            return child > 0;
        });
        EXPECT_TRUE(ran);
        EXPECT_EQ(vexo_test::WaitForChild(child, kDeadline), 0);
        EXPECT_EQ(SemValue(), 1);
    }
}

// Where flock is missing, the semaphore alone keeps a child's writers apart: children of
// a thread that held it, whose own code posts it there before their threads write, lose
// no layer.
TEST(RecordFork, ChildrenOfTheHoldingThreadLoseNoLayerWithoutFlock)
{
    constexpr int kForks = 8;
    constexpr int kThreads = 4;
    constexpr int kLayersEach = 40;
    TempDir dir;
    std::vector<std::string> files;
    for (int c = 0; c < kForks; ++c) {
        files.push_back(dir.File("own" + std::to_string(c) + ".txt"));
        WriteText(files.back(), "");
    }
    g_flockError = ENOLCK;  // the unlocked fallback, in the children too
    OwnHold hold;
    ASSERT_TRUE(hold.Take());
    std::vector<pid_t> pids;
    for (int c = 0; c < kForks; ++c) {
        const std::string& own = files[static_cast<std::size_t>(c)];
        const pid_t pid = ForkChild([&own] {
            OwnHold().Post();
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&own, &failures, t] {
                    for (int l = 0; l < kLayersEach; ++l) {
                        const float scale = 0.5f;
                        const int offset = l;
                        const std::string layer = "t" + std::to_string(t) + "_" + std::to_string(l);
                        failures += VexoTfOp::WriteDataToRecordFile(&scale, &offset, layer, own, "INT8") != 0;
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            return failures == 0;
        });
        if (pid <= 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        pids.push_back(pid);
    }
    hold.Post();
    g_flockError = 0;
    const Outcome out = WaitForChildren(pids);
    EXPECT_EQ(out.ok, static_cast<int>(pids.size()));
    int lost = 0;
    for (std::size_t c = 0; c < pids.size(); ++c) {
        vexo_tf::InnerData tree;
        EXPECT_EQ(vexo_tf::ParseRecordFile(files[c], tree), 0);
        lost += kThreads * kLayersEach - static_cast<int>(tree.RecordSize());
    }
    EXPECT_EQ(lost, 0) << "of " << kForks * kThreads * kLayersEach << " layers";
}

// A lock that fails for another reason than a file system without locks is reported as
// such, with the system's text, and the call fails with the status for an unreadable
// file; where there are no locks, the calls go on unlocked.
TEST(RecordLockFailure, IsReportedWithTheSystemsText)
{
    struct Row {
        int error;
        bool fails;
    };
    const Row rows[] = {{EIO, true}, {ENOSYS, true}, {EBADF, true}, {ENOLCK, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::strerror(row.error));
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, BaseFile());
        const std::string lockText = "Failed to lock record file(";
        struct Call {
            const char* name;
            const char* reportedAs;
            int failure;
        };
        const Call calls[] = {{"ParseRecordFile", "ParseRecordFile", util::PATH_NOT_RESOLVED},
            {"WriteDataToRecordFile", "WriteDataToRecordFile", util::PATH_NOT_RESOLVED},
            {"RecordScaleOffsetWeight", "RecordScaleOffsetKernel", util::RECORD_FILE_FAILED}};
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            const std::string before = ReadText(file);
            g_flockError = row.error;
            const auto [status, out] = CaptureStdout([&] { return HolderNamed(call.name).call(file); });
            g_flockError = 0;
            if (!row.fails) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(out.find(lockText), std::string::npos) << out;
                continue;
            }
            EXPECT_EQ(status, call.failure);
            EXPECT_EQ(ReadText(file), before);
            EXPECT_EQ(out.rfind("[ERROR][" + std::string(call.reportedAs) + "][", 0), 0u) << out;
            EXPECT_NE(out.find(lockText), std::string::npos) << out;
            EXPECT_NE(out.find(std::string("): ") + std::strerror(row.error) + ".\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("Failed to open file."), std::string::npos) << out;
        }
    }
}

}  // namespace
