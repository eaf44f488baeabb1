#include "record_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vexo_report.h"

namespace util {
namespace {

const char TEMPORARY_PREFIX[] = ".vexo_record.";
const char TEMPORARY_SUFFIX[] = ".tmp";
constexpr int NAME_ATTEMPTS = 16;

// Closes on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now and reports whether the close succeeded (the last write error shows here).
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

// 0 for a regular file, else the error a record path of this kind gives.
int KindError(const struct stat& st)
{
    if (S_ISREG(st.st_mode)) {
        return 0;
    }
    return S_ISDIR(st.st_mode) ? EISDIR : RECORD_NOT_REGULAR;
}

// A descriptor of the regular file at path, or -1 with error set. O_NONBLOCK: opening a
// FIFO must not wait for a writer; and the kind is checked before the open, so that a
// device is not even opened.
int OpenRegular(const char* path, int flags, struct stat& st, int& error)
{
    if (stat(path, &st) != 0) {
        error = errno;
        return -1;
    }
    if ((error = KindError(st)) != 0) {
        return -1;
    }
    const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else {
        error = KindError(st);  // swapped between stat and open
    }
    if (error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- Locking descriptors and forks
//
// A flock lock belongs to the open file description, and a forked child shares the
// parent's descriptions: its copy of a locking descriptor would keep the parent's lock
// alive for the child's whole life, and a child that locked the same file would wait for
// itself. So every descriptor that holds, or is about to take, a record lock is listed
// here, and the child closes its copies. The list is exact at every fork: a descriptor is
// opened and listed, or unlisted and closed, under the mutex that the fork's prepare
// handler takes; only the wait for the lock itself happens outside it.
std::mutex g_lockingMutex;
// The listed descriptors, each in the lock that owns it. Nothing here is allocated, so
// nothing is left behind when a copy of the library is unloaded, and a thread of the
// caller that releases a lock during exit finds the list as it was.
LockingFd* g_locking = nullptr;

void BeforeFork() { g_lockingMutex.lock(); }

void InParent() { g_lockingMutex.unlock(); }

void InChild()
{
    // close, never LOCK_UN: unlocking would release the parent's lock, a close only
    // drops the child's reference to it. The threads that owned these are not here.
    for (const LockingFd* listed = g_locking; listed != nullptr; listed = listed->next) {
        close(listed->fd);
    }
    g_locking = nullptr;
    g_lockingMutex.unlock();
}

// Once per copy of the library, as it is loaded.
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, InParent, InChild);

// Opens path into node and lists it; node.fd is -1 when the open fails.
void OpenLocking(const char* path, int flags, struct stat& st, int& error, LockingFd& node)
{
    const std::lock_guard<std::mutex> guard(g_lockingMutex);
    node.fd = OpenRegular(path, flags, st, error);
    if (node.fd >= 0) {
        node.prev = nullptr;
        node.next = g_locking;
        if (g_locking != nullptr) {
            g_locking->prev = &node;
        }
        g_locking = &node;
    }
}

// Unlists and closes node's descriptor; false when the close fails.
bool CloseLocking(LockingFd& node)
{
    const std::lock_guard<std::mutex> guard(g_lockingMutex);
    (node.prev != nullptr ? node.prev->next : g_locking) = node.next;
    if (node.next != nullptr) {
        node.next->prev = node.prev;
    }
    const int fd = node.fd;
    node = LockingFd{};
    return close(fd) == 0;
}

// Any call may move less than asked: loop until every byte has moved.
template <typename Byte, typename Transfer>
bool TransferAt(int fd, Byte* buffer, std::size_t count, off_t at, Transfer transfer)
{
    while (count > 0) {
        const ssize_t n = transfer(fd, buffer, count, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buffer += n;
        count -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

bool PreadFull(int fd, char* buffer, std::size_t count, off_t at) { return TransferAt(fd, buffer, count, at, ::pread); }

bool PwriteFull(int fd, const char* buffer, std::size_t count, off_t at)
{
    return TransferAt(fd, buffer, count, at, ::pwrite);
}

std::string DirectoryOf(const std::string& target)
{
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : target.substr(0, slash);
}

// A name no other writer of this or another process uses; its pid tells whether the
// writer that made it is still alive.
std::string TemporaryName(const std::string& directory)
{
    static std::atomic<unsigned long> counter{0};
    return directory + "/" + TEMPORARY_PREFIX + std::to_string(getpid()) + "." +
        std::to_string(counter.fetch_add(1)) + TEMPORARY_SUFFIX;
}

bool AllDigits(const char* begin, const char* end)
{
    return begin != end && std::all_of(begin, end, [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The pid in a temporary's name, or 0 when the name is not one of ours.
pid_t TemporaryOwner(const char* name)
{
    const std::size_t prefix = sizeof(TEMPORARY_PREFIX) - 1;
    const std::size_t suffix = sizeof(TEMPORARY_SUFFIX) - 1;
    const std::size_t length = std::strlen(name);
    if (length <= prefix + suffix || std::strncmp(name, TEMPORARY_PREFIX, prefix) != 0 ||
        std::strcmp(name + length - suffix, TEMPORARY_SUFFIX) != 0) {
        return 0;
    }
    const char* pid = name + prefix;
    const char* end = name + length - suffix;
    const char* dot = std::find(pid, end, '.');
    if (dot == end || !AllDigits(pid, dot) || !AllDigits(dot + 1, end) || dot - pid > 9) {
        return 0;
    }
    return static_cast<pid_t>(std::atol(pid));
}

// A writer killed between creating its temporary and renaming it leaves the file
// behind; once its process is gone (a zombie still counts as alive) nobody will
// rename it, so it goes.
void RemoveStaleTemporaries(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir)) {
        const pid_t owner = TemporaryOwner(entry->d_name);
        if (owner > 0 && owner != self && kill(owner, 0) != 0 && errno == ESRCH) {
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
    }
    closedir(dir);
}

enum class Outcome { Written, Failed, NoTemporary, NotKept };

// The file being replaced, open, and what fstat gave for it.
struct Original {
    int fd;
    struct stat st;
};

// The names of the file's extended attributes, each ending in a zero byte; a file
// system without them gives none. False when they cannot be listed.
bool AttributeNames(int fd, std::string& names)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            names.clear();
            return errno == ENOTSUP;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    return false;  // keeps growing
}

// One attribute's value: 0, or the errno of the failure (ENODATA: there is none).
int AttributeValue(int fd, const char* name, std::string& value)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
    return ERANGE;
}

// Calls visit(name) for each zero-terminated name of a list, while it returns true.
template <typename Visit>
bool EachName(const std::string& names, Visit visit)
{
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        if (!visit(names.c_str() + at)) {
            return false;
        }
    }
    return true;
}

bool Listed(const std::string& names, const char* name)
{
    return !EachName(names, [&](const char* listed) { return std::strcmp(listed, name) != 0; });
}

// Gives the new file exactly the old one's extended attributes, its POSIX ACL among them:
// none it could not read or set is dropped, none the new file got on its own (a default
// ACL of the directory, which may admit other users) is kept. False otherwise; the
// file must then be written in place. Attributes this process cannot even list (trusted.*
// for all but root) are not seen here.
bool CarryAttributes(int from, int to)
{
    std::string names;
    std::string present;
    if (!AttributeNames(from, names) || !AttributeNames(to, present)) {
        return false;
    }
    const bool removed = EachName(present, [&](const char* name) {
        return Listed(names, name) || fremovexattr(to, name) == 0 || errno == ENODATA;
    });
    std::string value;
    std::string current;
    return removed && EachName(names, [&](const char* name) {
        const int error = AttributeValue(from, name, value);
        if (error != 0) {
            return error == ENODATA;  // removed meanwhile
        }
        // A label the new file was given already need not be set (nor be settable).
        if (AttributeValue(to, name, current) == 0 && current == value) {
            return true;
        }
        return fsetxattr(to, name, value.data(), value.size(), 0) == 0;
    });
}

// Content, owner, mode and extended attributes of the replacement, on disk before it is
// linked in (Written). Only a privileged process can hand a file to another owner, and an
// unprivileged one may be refused some attributes: a replacement that would not carry
// them all is not made (NotKept), the file is written in place instead. The attributes
// come after the mode, which would otherwise rewrite the ACL's mask; setting the ACL
// gives the mode's group bits that mask again, the same as the old file's.
Outcome Fill(int fd, const std::string& text, const Original* original)
{
    if (original != nullptr) {
        const mode_t mode = original->st.st_mode & 07777;
        if (fchown(fd, original->st.st_uid, original->st.st_gid) != 0) {
            return Outcome::NotKept;
        }
        if (fchmod(fd, mode) != 0) {
            return Outcome::Failed;
        }
        if (!CarryAttributes(original->fd, fd)) {
            return Outcome::NotKept;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return Outcome::Failed;
        }
        if ((st.st_mode & 07777) != mode) {
            return Outcome::NotKept;
        }
    }
    return PwriteFull(fd, text.data(), text.size(), 0) && fsync(fd) == 0 ? Outcome::Written : Outcome::Failed;
}

// An unnamed file is invisible until it is complete, so a kill while it is written
// leaves nothing behind; only the moment between link and rename leaves a named one.
Outcome ReplaceThroughUnnamed(const std::string& directory, const std::string& target, const std::string& text,
    const Original* original)
{
    Descriptor fd(open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.Get() < 0) {
        return Outcome::NoTemporary;
    }
    const Outcome filled = Fill(fd.Get(), text, original);
    if (filled != Outcome::Written) {
        return filled;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string name = TemporaryName(directory);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (rename(name.c_str(), target.c_str()) == 0) {
                return Outcome::Written;
            }
            unlink(name.c_str());
            return Outcome::Failed;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return Outcome::NoTemporary;  // no /proc, or a file system that cannot link it in
}

Outcome ReplaceThroughNamed(const std::string& directory, const std::string& target, const std::string& text,
    const Original* original)
{
    std::string name;
    int made = -1;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && made < 0; ++attempt) {
        name = TemporaryName(directory);
        made = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (made < 0 && errno != EEXIST) {
            break;
        }
    }
    if (made < 0) {
        return Outcome::NoTemporary;
    }
    Descriptor fd(made);
    Outcome outcome = Fill(fd.Get(), text, original);
    if (!fd.Close() && outcome == Outcome::Written) {
        outcome = Outcome::Failed;
    }
    if (outcome == Outcome::Written && rename(name.c_str(), target.c_str()) != 0) {
        outcome = Outcome::Failed;
    }
    if (outcome != Outcome::Written) {
        unlink(name.c_str());
    }
    return outcome;
}

// Write all, then cut to the new length, each step checked; on failure the old bytes
// go back. Only the part from the first changed byte on is written.
bool RewriteInPlace(int fd, const std::string& text)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    std::string old(static_cast<std::size_t>(st.st_size), '\0');
    if (!PreadFull(fd, old.data(), old.size(), 0)) {
        return false;
    }
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(std::min(old.size(), text.size())),
            text.begin())
            .first -
        old.begin());
    const off_t at = static_cast<off_t>(common);
    const bool ok = PwriteFull(fd, text.data() + common, text.size() - common, at) &&
        ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
    if (!ok) {
        if (PwriteFull(fd, old.data() + common, old.size() - common, at)) {
            (void)ftruncate(fd, static_cast<off_t>(old.size()));
            (void)fsync(fd);
        }
    }
    return ok;
}

}  // namespace

int ReadOpenRecordFile(int fd, std::string& text)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (const int error = KindError(st)) {
        return error;
    }
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < content.size()) {
        const ssize_t n = pread(fd, content.data() + have, content.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;  // shrank meanwhile
        }
        have += static_cast<std::size_t>(n);
    }
    content.resize(have);
    text.swap(content);
    return 0;
}

void ReportLockFailure(const char* who, const char* path, int error)
{
    VEXO_ERROR_AS(who, "Failed to lock record file(%s): %s.", path, std::strerror(error));
}

int ReadRecordFile(const char* who, const char* path, std::string& text)
{
    RecordFileLock lock;
    const int error = lock.Acquire(path, O_RDONLY, RecordFileLock::Kind::Shared);
    if (error != 0) {
        if (lock.LockFailed()) {
            ReportLockFailure(who, path, error);
        }
        return error;
    }
    return ReadOpenRecordFile(lock.Fd(), text);
}

RecordFileLock::~RecordFileLock() { Release(); }

bool RecordFileLock::Release()
{
    return held_.fd < 0 || CloseLocking(held_);
}

int RecordFileLock::Acquire(const char* path, int openFlags, Kind kind)
{
    lockFailed_ = false;
    Release();
    for (;;) {
        struct stat locked;
        int error = 0;
        OpenLocking(path, openFlags, locked, error, held_);
        if (held_.fd < 0) {
            return error;
        }
        int ret;
        do {
            ret = flock(held_.fd, kind == Kind::Exclusive ? LOCK_EX : LOCK_SH);
        } while (ret != 0 && errno == EINTR);
        if (ret != 0) {
            if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
                return 0;  // no locks here: one process at a time is the caller's business
            }
            const int error = errno;
            CloseLocking(held_);
            lockFailed_ = true;
            return error;
        }
        struct stat current;
        if (stat(path, &current) != 0) {
            const int error = errno;  // removed while we waited
            CloseLocking(held_);
            return error;
        }
        if (current.st_dev == locked.st_dev && current.st_ino == locked.st_ino) {
            return 0;
        }
        CloseLocking(held_);  // replaced while we waited: lock the file that is there now
    }
}

bool ReplaceRecordFile(const std::string& target, const std::string& text)
{
    struct stat original;
    const bool exists = stat(target.c_str(), &original) == 0;
    if (!exists && errno != ENOENT) {
        return false;
    }
    int opened = -1;
    if (exists) {
        // Also the check that this process may write the file at all: a rename would
        // replace a file it has no right to write.
        int error = 0;
        opened = OpenRegular(target.c_str(), O_RDWR, original, error);
        if (opened < 0) {
            return false;
        }
    }
    Descriptor inPlace(opened);
    const std::string directory = DirectoryOf(target);
    RemoveStaleTemporaries(directory);
    const Original old{opened, original};
    const Original* keep = exists ? &old : nullptr;
    Outcome outcome = ReplaceThroughUnnamed(directory, target, text, keep);
    if (outcome == Outcome::NoTemporary) {
        outcome = ReplaceThroughNamed(directory, target, text, keep);
    }
    if ((outcome == Outcome::NoTemporary || outcome == Outcome::NotKept) && exists) {
        return RewriteInPlace(inPlace.Get(), text);
    }
    return outcome == Outcome::Written;
}

}  // namespace util
