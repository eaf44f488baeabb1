// What every writer of the record file promises about the file itself: a kill at any
// moment leaves the old or the new file and no stray temporary for good; writers in
// other processes lose no update; a FIFO or device at the path is refused, not read;
// a file in a directory the caller cannot write to is rewritten in place; the file keeps
// its owner, mode and extended attributes (its ACL among them); readers through the
// library never see an in-place rewrite half done.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// Seams in the C library's file functions, for the whole process, the libraries under
// test included: these definitions take the place of the C library's.
// - Writes to regular files can be slowed down, a page at a time, so that a kill lands
//   inside a write rather than almost always in the fsync after it: a writer that
//   rewrote the file in place would then leave it torn.
// - The rewrite of one file can stop once, half way through a write, for a reader to
//   look at the file meanwhile.
// - fsetxattr can refuse some attributes, as a file system or a security module may
//   refuse them to an unprivileged writer.
namespace {
std::atomic<bool> g_slowWrites{false};
std::atomic<ino_t> g_pauseInode{0};  // the file whose next write stops half way; 0: none
std::function<void()> g_whilePaused;
std::atomic<const char*> g_refusedAttributes{nullptr};  // name prefix; nullptr: none

std::size_t SlowChunk(int fd, std::size_t count)
{
    struct stat st;
    if (!g_slowWrites || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return count;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return std::min<std::size_t>(count, 4096);
}

bool PausesHere(int fd)
{
    ino_t armed = g_pauseInode;
    struct stat st;
    return armed != 0 && fstat(fd, &st) == 0 && st.st_ino == armed && g_pauseInode.compare_exchange_strong(armed, 0);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, std::size_t count)
{
    return syscall(SYS_write, fd, buffer, SlowChunk(fd, count));
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset)
{
    if (count > 1 && PausesHere(fd)) {
        const ssize_t n = syscall(SYS_pwrite64, fd, buffer, count / 2, offset);
        g_whilePaused();
        return n;
    }
    return syscall(SYS_pwrite64, fd, buffer, SlowChunk(fd, count), offset);
}

extern "C" __attribute__((visibility("default"))) int fsetxattr(int fd, const char* name, const void* value,
    std::size_t size, int flags) noexcept
{
    const char* refused = g_refusedAttributes;
    if (refused != nullptr && std::strncmp(name, refused, std::strlen(refused)) == 0) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsetxattr, fd, name, value, size, flags));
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

// A record file holding text that every user may write, in dir, whose mode becomes dirMode.
std::string RecordFileForAll(const TempDir& dir, const std::string& text, mode_t dirMode)
{
    const std::string file = dir.File("record.txt");
    WriteText(file, text);
    EXPECT_EQ(chmod(file.c_str(), 0666), 0);
    EXPECT_EQ(chmod(dir.Path().c_str(), dirMode), 0);
    return file;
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
        const std::string file = RecordFileForAll(dir, base, 0555);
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
        const std::string file = RecordFileForAll(dir, base, 0777);
        const Owner before = OwnerOf(file);
        ExpectAsUnprivileged([&] {
            const int status = CaptureStdout([&] { return writer.call(file, "crash", 1); }).first;
            return status == 0 && ReadText(file) == expected && OwnerOf(file) == before && dir.EntryCount() == 1;
        });
        EXPECT_EQ(ReadText(file), expected);
        chmod(dir.Path().c_str(), 0700);
    }
}

// A POSIX ACL as the kernel stores it in system.posix_acl_access (or _default): a
// version, then tag, permissions and id of each entry in the kernel's order, little-endian.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

std::string AclValue(std::initializer_list<AclEntry> entries)
{
    std::string value;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return value;
}

constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
constexpr uid_t kAdmitted = 1000;
constexpr uid_t kStranger = 1001;
const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

// Owner rw, user 1000 rw, group r, others r; the mask (rw) shows as the mode's group bits.
const std::string kAcl = AclValue({{kAclUserObj, 6, kNoId}, {kAclUser, 6, kAdmitted}, {kAclGroupObj, 4, kNoId},
    {kAclMask, 6, kNoId}, {kAclOther, 4, kNoId}});
const std::string kUserAttribute = "user.vexo.origin";
const std::string kUserValue = std::string("run 7\0calibration", 17);

std::map<std::string, std::string> Attributes(const std::string& path)
{
    std::map<std::string, std::string> attributes;
    std::string names(65536, '\0');
    const ssize_t length = listxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names.c_str() + at)) + 1) {
        const char* name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
        value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        attributes[name] = value;
    }
    return attributes;
}

bool SetAttribute(const std::string& path, const std::string& name, const std::string& value)
{
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// Why files in the build tree cannot carry a user attribute or an ACL, or "" when they can.
std::string AttributesRefused()
{
    const TempDir dir(VEXO_TEST_BUILD_DIR);
    const std::string probe = dir.File("probe");
    WriteText(probe, "");
    if (!SetAttribute(probe, kUserAttribute, kUserValue)) {
        return std::string("no user attributes on this file system: ") + std::strerror(errno);
    }
    if (!SetAttribute(probe, kAccessAcl, kAcl)) {
        return std::string("no POSIX ACLs on this file system: ") + std::strerror(errno);
    }
    return "";
}

// Whether user uid (group uid, no others) may open the file for writing. The child
// reaches it through a descriptor opened before it changed users, so only the file's
// own rights decide, not those of the directories above it.
bool MayWrite(const std::string& path, uid_t uid)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(2);
        }
        _exit(open(self.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }
    close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become user " << uid;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The record file of the rights tests, in the build tree (a tmpfs /tmp may take no
// attributes): user 1000 may write it through its ACL, and it carries a user attribute.
// Another owner when this process may give it one, so that keeping the owner matters.
struct RightsFixture {
    TempDir dir{VEXO_TEST_BUILD_DIR};
    std::string file = dir.File("record.txt");

    void Make(const std::string& text, bool withAttributes)
    {
        WriteText(file, text);
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(file.c_str(), 1234, 1234), 0);
        }
        if (withAttributes) {
            ASSERT_TRUE(SetAttribute(file, kAccessAcl, kAcl));
            ASSERT_TRUE(SetAttribute(file, kUserAttribute, kUserValue));
        }
    }
};

// A replacement carries the old file's extended attributes, its ACL among them, and
// nothing more: not the default ACL of the directory, which a new file would inherit.
// An attribute the new file cannot be given would be lost with the old file: the file
// is then rewritten in place, keeping its inode and with it every attribute. Either way
// owner, mode and the rights of other users stay as they were.
TEST(RecordFileRights, TheFileKeepsExactlyItsAttributes)
{
    const std::string refused = AttributesRefused();
    if (!refused.empty()) {
        GTEST_SKIP() << refused;
    }
    const std::string base = BaseFile(5);
    struct Case {
        const char* name;
        bool fileAttributes;
        bool directoryDefaultAcl;
        const char* refusedPrefix;  // fsetxattr refuses these
        bool replaced;              // else rewritten in place
    };
    const Case cases[] = {
        {"ACL and user attribute on the file", true, false, nullptr, true},
        {"none on the file, a default ACL on its directory", false, true, nullptr, true},
        {"the user attribute refused", true, false, "user.", false},
        {"the ACL refused", true, false, kAccessAcl, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Writer& writer : Writers()) {
            SCOPED_TRACE(writer.name);
            Versions versions(writer, base);
            RightsFixture fixture;
            fixture.Make(base, c.fileAttributes);
            if (c.directoryDefaultAcl) {
                ASSERT_TRUE(SetAttribute(fixture.dir.Path(), kDefaultAcl, kAcl));
            }
            const std::map<std::string, std::string> before = Attributes(fixture.file);
            ASSERT_EQ(before.count(kAccessAcl), c.fileAttributes ? 1u : 0u);
            const Owner owner = OwnerOf(fixture.file);

            g_refusedAttributes = c.refusedPrefix;
            const int status = CaptureStdout([&] { return writer.call(fixture.file, "crash", 1); }).first;
            g_refusedAttributes = nullptr;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(ReadText(fixture.file), versions.Of(1));
            const Owner now = OwnerOf(fixture.file);
            EXPECT_EQ(now.inode != owner.inode, c.replaced) << "inode " << owner.inode << " -> " << now.inode;
            EXPECT_EQ(now.uid, owner.uid);
            EXPECT_EQ(now.gid, owner.gid);
            EXPECT_EQ(now.mode, owner.mode);
            EXPECT_EQ(Attributes(fixture.file), before);
            if (geteuid() == 0) {
                EXPECT_EQ(MayWrite(fixture.file, kAdmitted), c.fileAttributes);
                EXPECT_FALSE(MayWrite(fixture.file, kStranger));
            }
            EXPECT_EQ(fixture.dir.EntryCount(), 1u);
        }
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

// Whether a process waits for a lock on the file with this inode (/proc/locks shows a
// waiter as "->" in front of the lock it waits for).
bool LockWaiterOn(ino_t inode)
{
    std::ifstream locks("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string ParsedDump(const std::string& text)
{
    vexo_tf::InnerProto proto;
    vexo_tf::InnerData tree;
    EXPECT_EQ(proto.Init(), 0);
    EXPECT_EQ(proto.Parse(text, tree), 0);
    return tree.Dump();
}

// A writer that must rewrite the file in place (in a directory where it may create
// nothing) stops half way through its write, until a reader through the library has
// read the file or waits for it: the reader waits, and then parses the whole new file.
TEST(RecordFileLock, ReadersNeverSeeAnInPlaceRewriteHalfDone)
{
    const std::string base = BaseFile(50);
    for (const Writer& writer : Writers()) {
        SCOPED_TRACE(writer.name);
        Versions versions(writer, base);
        const std::string expected = ParsedDump(versions.Of(1));
        TempDir dir;
        const std::string file = RecordFileForAll(dir, base, 0555);
        const ino_t inode = Inode(file);
        ExpectAsUnprivileged([&] {
            std::atomic<bool> go{false};
            std::atomic<bool> done{false};
            int parsed = -1;
            std::string seen;
            std::thread reader([&] {
                while (!go) {
                    std::this_thread::yield();
                }
                vexo_tf::InnerData tree;
                parsed = vexo_tf::ParseRecordFile(file, tree);
                seen = tree.Dump();
                done = true;
            });
            g_whilePaused = [&] {
                go = true;
                const auto deadline = Clock::now() + std::chrono::seconds(20);
                while (!done && !LockWaiterOn(inode) && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            };
            g_pauseInode = inode;
            const int written = CaptureStdout([&] { return writer.call(file, "crash", 1); }).first;
            const bool paused = g_pauseInode == 0;
            go = true;
            reader.join();
            if (!paused || Inode(file) != inode) {
                std::fputs("the file was not rewritten in place\n", stderr);
            }
            if (parsed != 0 || seen != expected) {
                std::fprintf(stderr, "the reader got status %d and %s records\n", parsed,
                    seen == expected ? "the new" : "other");
            }
            return written == 0 && paused && Inode(file) == inode && parsed == 0 && seen == expected;
        });
        chmod(dir.Path().c_str(), 0700);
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
