// What every writer of the record file promises about the file itself: a kill at any
// moment leaves the old or the new file and no stray temporary for good; writers in
// other processes lose no update; a FIFO or device at the path is refused, not read;
// a file in a directory the caller cannot write to is rewritten in place.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto_simulator.h"
#include "record_file.h"
#include "record_test_util.h"
#include "record_writer.h"
#include "stdout_capture.h"
#include "vexo_status.h"

// Writes to regular files can be slowed down, a page at a time, so that a kill lands
// inside a write rather than almost always in the fsync after it: a writer that
// rewrote the file in place would then leave it torn. These definitions take the place
// of the C library's for the whole process, the libraries under test included.
namespace {
std::atomic<bool> g_slowWrites{false};

std::size_t SlowChunk(int fd, std::size_t count)
{
    struct stat st;
    if (!g_slowWrites || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return count;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return std::min<std::size_t>(count, 4096);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, std::size_t count)
{
    return syscall(SYS_write, fd, buffer, SlowChunk(fd, count));
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset)
{
    return syscall(SYS_pwrite64, fd, buffer, SlowChunk(fd, count), offset);
}

namespace {

using Clock = std::chrono::steady_clock;

// One writer, called with a value derived from i, so that the i-th call of a sequence
// leaves a text that tells i apart.
struct Writer {
    const char* name;
    std::function<int(const std::string& file, const std::string& layer, int i)> call;
    bool splices;  // inserts lines at the head of the value block instead of replacing fields
};

int Splice(bool weight, const std::string& file, const std::string& layer, int i)
{
    float scale = static_cast<float>(i);
    int offset = i;
    const util::FloatData s{1, &scale};
    const util::IntData o{1, &offset};
    return weight ? RecordScaleOffsetWeight(file, layer, s, o) : RecordScaleOffset(file, layer, s, o);
}

const std::vector<Writer>& Writers()
{
    static const std::vector<Writer> writers = {
        {"WriteDataToRecordFile",
            [](const std::string& f, const std::string& l, int i) {
                const float scale = static_cast<float>(i);
                return VexoTfOp::WriteDataToRecordFile(&scale, &i, l, f, "INT8");
            },
            false},
        {"WriteWeightToRecordFile",
            [](const std::string& f, const std::string& l, int i) {
                const float scales[] = {static_cast<float>(i), i + 0.5f};
                const int offsets[] = {i, -i};
                return VexoTfOp::WriteWeightToRecordFile(scales, offsets, 2, l, f);
            },
            false},
        {"WriteNuqRecordToFile",
            [](const std::string& f, const std::string& l, int i) {
                const float scale = static_cast<float>(i);
                const int clusters[] = {i, i + 1, i + 2};
                return VexoTfOp::WriteNuqRecordToFile(&scale, &i, clusters, 1, 3, l, f);
            },
            false},
        {"WriteShiftNToRecordFile",
            [](const std::string& f, const std::string& l, int i) {
                const int shifts[] = {i, -i};
                return VexoTfOp::WriteShiftNToRecordFile(shifts, 2, l, f);
            },
            false},
        {"WriteTensorBalanceFactorToRecordFile",
            [](const std::string& f, const std::string& l, int i) {
                const float factor = 0.5f * static_cast<float>(i);
                return VexoTfOp::WriteTensorBalanceFactorToRecordFile(&factor, 1, l, f);
            },
            false},
        {"RecordScaleOffset", [](const std::string& f, const std::string& l, int i) { return Splice(false, f, l, i); },
            true},
        {"RecordScaleOffsetWeight",
            [](const std::string& f, const std::string& l, int i) { return Splice(true, f, l, i); }, true},
    };
    return writers;
}

std::string Record(const std::string& key, const std::string& lines)
{
    return "record {\n  key: \"" + key + "\"\n  value {\n" + lines + "  }\n}\n";
}

// A file as the record model writes it: `layers` records around the layer "crash".
std::string BaseFile(int layers)
{
    std::string text;
    for (int i = 0; i < layers; ++i) {
        text += Record("layer" + std::to_string(i), "    scale_d: 0.5\n    offset_w: 3\n");
        if (i == layers / 2) {
            text += Record("crash", "    scale_d: 1\n");
        }
    }
    return text + "prune_record {p}\n";
}

std::size_t TemporariesIn(const TempDir& dir)
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        n += entry.path().filename().string().rfind(".vexo_record.", 0) == 0 ? 1 : 0;
    }
    return n;
}

// The text after calls 1..i of a writer on base. Field writers replace what the
// previous call stored, so that is one call with i on base; splices stack up.
class Versions {
public:
    Versions(const Writer& writer, const std::string& base) : writer_(writer), base_(base) {}

    const std::string& Of(int i)
    {
        auto found = cache_.find(i);
        if (found != cache_.end()) {
            return found->second;
        }
        std::string text = base_;
        if (i > 0 && writer_.splices) {
            const std::string head = "key: \"crash\"\n  value {\n";
            std::string lines;
            const bool weight = std::string(writer_.name) == "RecordScaleOffsetWeight";
            for (int k = i; k >= 1; --k) {
                lines += (weight ? "    scale_w: " : "    scale_d: ") + std::to_string(k) +
                    (weight ? "\n    offset_w: " : "\n    offset_d: ") + std::to_string(k) + "\n";
            }
            text.insert(base_.find(head) + head.size(), lines);
        } else if (i > 0) {
            WriteText(scratch_.File("record.txt"), base_);
            EXPECT_EQ(writer_.call(scratch_.File("record.txt"), "crash", i), 0);
            text = ReadText(scratch_.File("record.txt"));
        }
        return cache_.emplace(i, text).first->second;
    }

private:
    const Writer& writer_;
    std::string base_;
    TempDir scratch_;
    std::map<int, std::string> cache_;
};

// Written by the writing child, read by the parent once the child is dead.
struct Progress {
    std::atomic<int> started;
    std::atomic<int> finished;
};

ino_t Inode(const std::string& path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// No file can be created beside a record file in a read-only directory, so the file is
// rewritten in place; when that fails half way, the old bytes are put back.
TEST(RecordFileInPlace, ReadOnlyDirectory)
{
    const std::string base = BaseFile(50);
    for (const Writer& writer : Writers()) {
        Versions versions(writer, base);
        const std::string expected = versions.Of(1);
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, base);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
        const ino_t inode = Inode(file);
        const int failed = writer.splices ? util::RECORD_WRITE_FAILED : util::OPEN_FOR_WRITE_FAILED;

        // Every write grows the file: capped at its old size, the rewrite fails part way.
        ExpectAsUnprivileged([&] {
            int status;
            {
                FileSizeCap cap(base.size());
                status = CaptureStdout([&] { return writer.call(file, "crash", 1); }).first;
            }
            return status == failed && ReadText(file) == base && Inode(file) == inode && dir.EntryCount() == 1;
        });
        ExpectAsUnprivileged([&] {
            const int status = CaptureStdout([&] { return writer.call(file, "crash", 1); }).first;
            return status == 0 && ReadText(file) == expected && Inode(file) == inode && dir.EntryCount() == 1;
        });
        EXPECT_EQ(ReadText(file), expected) << writer.name;
        chmod(dir.Path().c_str(), 0700);
    }
}

struct Owner {
    uid_t uid;
    gid_t gid;
    ino_t inode;
    mode_t mode;
};

Owner OwnerOf(const std::string& path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return {st.st_uid, st.st_gid, st.st_ino, st.st_mode & 07777};
}

bool operator==(const Owner& a, const Owner& b)
{
    return a.uid == b.uid && a.gid == b.gid && a.inode == b.inode && a.mode == b.mode;
}

// The file's own permissions decide, as when it was written in place: a writer that may
// create files in the directory but may not write the file (a read-only one, or another
// user's) is refused as an open failure is, and the file stays as it was.
TEST(RecordFilePermissions, AFileTheCallerMayNotWriteIsRefused)
{
    const std::string base = BaseFile(5);
    struct Case {
        const char* name;
        mode_t mode;
        bool needsRoot;  // another user's file exists only when this process is root
    };
    const Case cases[] = {{"read-only", 0444, false}, {"another user's", 0644, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        for (const Writer& writer : Writers()) {
            SCOPED_TRACE(writer.name);
            TempDir dir;
            const std::string file = dir.File("record.txt");
            WriteText(file, base);
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
            ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
            const Owner before = OwnerOf(file);
            const int refused = writer.splices ? util::RECORD_FILE_FAILED : util::OPEN_FOR_WRITE_FAILED;
            ExpectAsUnprivileged([&] {
                const int status = CaptureStdout([&] { return writer.call(file, "crash", 1); }).first;
                return status == refused && ReadText(file) == base && OwnerOf(file) == before &&
                    dir.EntryCount() == 1;
            });
            chmod(dir.Path().c_str(), 0700);
        }
    }
}

// Only a privileged process can hand a new file to another owner. A writer that may write
// someone else's file, but could not give a replacement that owner, writes in place:
// the file keeps its owner, group, mode and inode.
TEST(RecordFilePermissions, AnOwnerThatCannotBeKeptIsRewrittenInPlace)
{
    const std::string base = BaseFile(5);
    for (const Writer& writer : Writers()) {
        SCOPED_TRACE(writer.name);
        Versions versions(writer, base);
        const std::string expected = versions.Of(1);
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, base);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
        const Owner before = OwnerOf(file);
        ExpectAsUnprivileged([&] {
            const int status = CaptureStdout([&] { return writer.call(file, "crash", 1); }).first;
            return status == 0 && ReadText(file) == expected && OwnerOf(file) == before && dir.EntryCount() == 1;
        });
        EXPECT_EQ(ReadText(file), expected);
        chmod(dir.Path().c_str(), 0700);
    }
}

// A FIFO or a device at the record path is refused before it is read: opening a FIFO
// would wait for a writer (holding the writers' lock), /dev/zero would never end. The
// child gives up after a while, so a hang fails the test instead of stalling the suite.
TEST(RecordFileKinds, FifoAndDevicesAreRefusedUnread)
{
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EXIT(
        {
            alarm(30);
            std::string wrong;
            for (const std::string path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
                vexo_tf::InnerData tree;
                if (vexo_tf::ParseRecordFile(path, tree) != util::PATH_NOT_RESOLVED) {
                    wrong += "ParseRecordFile " + path + "\n";
                }
                for (const Writer& writer : Writers()) {
                    const int expected = writer.splices ? util::RECORD_FILE_FAILED : util::OPEN_FOR_WRITE_FAILED;
                    if (CaptureStdout([&] { return writer.call(path, "crash", 1); }).first != expected) {
                        wrong += std::string(writer.name) + " " + path + "\n";
                    }
                }
            }
            std::fputs(wrong.c_str(), stderr);
            _exit(wrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A child writes the layer "crash" again and again, each call with the next value, and
// is killed at a random moment; the file must then parse and be exactly the text before
// or after the call that was under way. Temporaries of the dead child may stand beside
// it until the next write, which removes them.
TEST(RecordCrash, AKillLeavesTheOldOrTheNewFile)
{
    constexpr int kKillsPerWriter = 14;
    constexpr int kLayers = 2000;
    const std::string base = BaseFile(kLayers);
    void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* progress = new (shared) Progress{};
    std::mt19937 rng(7);
    int totalKills = 0;

    for (const Writer& writer : Writers()) {
        TempDir dir;
        const std::string file = dir.File("record.txt");
        Versions versions(writer, base);

        // How long one call takes here decides how far apart the kills are spread.
        WriteText(file, base);
        g_slowWrites = true;
        const auto before = Clock::now();
        CaptureStdout([&] { return writer.call(file, "crash", 1); });
        const auto callTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
        g_slowWrites = false;
        versions.Of(1);

        int outcomes[3] = {0, 0, 0};  // old, new, between calls
        int leftTemporaries = 0;
        for (int trial = 0; trial < kKillsPerWriter; ++trial) {
            WriteText(file, base);
            progress->started = 0;
            progress->finished = 0;
            std::fflush(stdout);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                g_slowWrites = true;
                for (int i = 1;; ++i) {
                    progress->started = i;
                    if (writer.call(file, "crash", i) != 0) {
                        _exit(3);
                    }
                    progress->finished = i;
                }
            }
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (progress->started == 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % (3 * callTime.count() + 1)));
            kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << writer.name << ": the child's call failed";
            ++totalKills;

            const int started = progress->started;
            const int finished = progress->finished;
            const std::string text = ReadText(file);
            vexo_tf::InnerData tree;
            EXPECT_EQ(vexo_tf::ParseRecordFile(file, tree), 0) << writer.name;
            if (text == versions.Of(finished)) {
                ++outcomes[started == finished ? 2 : 0];
            } else if (started != finished && text == versions.Of(started)) {
                ++outcomes[1];
            } else {
                ADD_FAILURE() << writer.name << ": killed in call " << started << ", the file is neither version "
                              << finished << " nor " << started;
            }
            leftTemporaries += static_cast<int>(TemporariesIn(dir));
            EXPECT_EQ(dir.EntryCount() - TemporariesIn(dir), 1u) << writer.name;
        }
        // The next write clears what the killed children left.
        CaptureStdout([&] { return writer.call(file, "crash", 1); });
        EXPECT_EQ(dir.EntryCount(), 1u) << writer.name;
        std::printf("%s: %d kills, old file %d, new file %d, between calls %d, temporaries seen %d\n", writer.name,
            kKillsPerWriter, outcomes[0], outcomes[1], outcomes[2], leftTemporaries);
    }
    EXPECT_EQ(totalKills, kKillsPerWriter * static_cast<int>(Writers().size()));
    munmap(shared, sizeof(Progress));
}

// A temporary whose process is gone is removed by the next write; one of a live process
// (it may be that process's write in progress) is left alone.
TEST(RecordCrash, StaleTemporariesOfDeadProcessesGo)
{
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);

    for (const Writer& writer : Writers()) {
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, BaseFile(3));
        const std::string stale = dir.File(".vexo_record." + std::to_string(dead) + ".0.tmp");
        const std::string live = dir.File(".vexo_record." + std::to_string(getppid()) + ".0.tmp");
        const std::string other = dir.File(".vexo_record.x.0.tmp");
        for (const std::string& path : {stale, live, other}) {
            WriteText(path, "partial");
        }
        EXPECT_EQ(CaptureStdout([&] { return writer.call(file, "crash", 2); }).first, 0) << writer.name;
        EXPECT_FALSE(std::filesystem::exists(stale)) << writer.name;
        EXPECT_TRUE(std::filesystem::exists(live)) << writer.name;
        EXPECT_TRUE(std::filesystem::exists(other)) << writer.name;
        EXPECT_EQ(dir.EntryCount(), 3u) << writer.name;
    }
}

// Two processes of several threads each, every thread adding its own layers with a
// layer writer and splicing into and rewriting a layer of its own: nothing is lost.
TEST(RecordFileLock, TwoProcessesLoseNoUpdate)
{
    constexpr int kProcesses = 2;
    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    const auto own = [](int p, int t) { return "own_" + std::to_string(p) + "_" + std::to_string(t); };
    const auto added = [](int p, int t, int r) {
        return "p" + std::to_string(p) + "_t" + std::to_string(t) + "_r" + std::to_string(r);
    };

    TempDir dir;
    const std::string file = dir.File("record.txt");
    std::string base;
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            base += Record(own(p, t), "    scale_d: 1\n");
        }
    }
    WriteText(file, base);

    std::fflush(stdout);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int r = 0; r < kRounds; ++r) {
                        const float scale = static_cast<float>(r);
                        failures += VexoTfOp::WriteDataToRecordFile(&scale, &r, added(p, t, r), file, "hide") != 0;
                        failures += Splice(true, file, own(p, t), r) != 0;
                        failures += VexoTfOp::WriteShiftNToRecordFile(&r, 1, own(p, t), file) != 0;
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    vexo_tf::InnerData tree;
    ASSERT_EQ(vexo_tf::ParseRecordFile(file, tree), 0);
    EXPECT_EQ(tree.RecordSize(), static_cast<uint64_t>(kProcesses * kThreads * (kRounds + 1)));
    std::string spliced;  // the weight offsets each splice put first: last round first
    for (int r = kRounds - 1; r >= 0; --r) {
        spliced += "    scale_w: " + std::to_string(r) + "\n";
    }
    std::string offsets;
    for (int r = kRounds - 1; r >= 0; --r) {
        offsets += "    offset_w: " + std::to_string(r) + "\n";
    }
    const std::string text = ReadText(file);
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_NE(text.find(Record(own(p, t), "    scale_d: 1\n" + spliced + offsets + "    shift_bit: " +
                                                std::to_string(kRounds - 1) + "\n")),
                std::string::npos)
                << own(p, t);
            for (int r = 0; r < kRounds; ++r) {
                const std::string value = std::to_string(r);
                EXPECT_NE(text.find(Record(added(p, t, r), "    scale_d: " + value + "\n    offset_d: " + value + "\n")),
                    std::string::npos)
                    << added(p, t, r);
            }
        }
    }
}

}  // namespace
