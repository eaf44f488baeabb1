// What the layer writers and the splicing writer share about the record file itself:
// which texts it can hold, how it is read, locked across processes and replaced.
// Not installed.
#ifndef VEXO_RECORD_IO_H
#define VEXO_RECORD_IO_H

#include <string>

namespace util {

// True when text can stand between the double quotes of a key or dst_type line. The
// format has no escapes: white space ends a value, a double quote upsets the brace
// count, and a control character (a NUL above all) would make the name differ from
// what a reader of the file sees.
inline bool IsStorableRecordText(const std::string& text)
{
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F || byte == ' ' || byte == '"') {
            return false;
        }
    }
    return true;
}

// Errno-style results of the functions below that are not the system's own.
constexpr int RECORD_NOT_REGULAR = -1;  // a FIFO, device or socket: never opened for reading

// Whole content of the regular file at path, at most the size it had when opened (a
// file that grows meanwhile, or one like /dev/zero, cannot make the read run on), read
// under the shared form of the writers' lock: a writer that has to rewrite the file in
// place is never seen half way. 0, or an errno (EISDIR for a directory,
// RECORD_NOT_REGULAR for any other kind of file). A lock that fails is reported as who.
int ReadRecordFile(const char* who, const char* path, std::string& text);

// The report of a failed record lock: "Failed to lock record file(<path>): <error text>."
void ReportLockFailure(const char* who, const char* path, int error);

// The same from a record file this caller has open and locked already (taking the lock
// again on another descriptor would wait for itself).
int ReadOpenRecordFile(int fd, std::string& text);

// A descriptor that holds or awaits a record lock, listed (in record_io.cpp) for a forked
// child to close.
struct LockingFd {
    int fd = -1;
    LockingFd* prev = nullptr;
    LockingFd* next = nullptr;
};

// An advisory lock (flock) on the record file: writers of every process hold it
// exclusively for one read-modify-write, readers shared for one read. Writers replace
// the file by renaming a new one over it, so a lock on the old file would guard
// nothing: after the lock is granted, the path is looked up again and, if it now names
// another file, the lock is taken anew there.
//
// A lock also keeps two threads of one process apart (each opens a description of its
// own), and it is not inherited: a forked child closes its copies of the descriptors
// that hold or await a lock, so the parent's lock ends when the parent closes, and the
// child's own calls lock afresh.
class RecordFileLock {
public:
    enum class Kind { Exclusive, Shared };

    RecordFileLock() = default;
    ~RecordFileLock();
    RecordFileLock(const RecordFileLock&) = delete;
    RecordFileLock& operator=(const RecordFileLock&) = delete;

    // Opens path (open flags O_RDONLY or O_RDWR) and locks it; waits for other holders,
    // signals do not end the wait. 0, or an errno as ReadRecordFile gives it (LockFailed
    // tells whether the lock itself failed). On a file system without locks the file is
    // opened unlocked, as it was before locks existed.
    int Acquire(const char* path, int openFlags, Kind kind = Kind::Exclusive);
    // Whether the last Acquire failed in taking the lock, not in opening the file.
    bool LockFailed() const { return lockFailed_; }
    // The descriptor of the locked file, or -1.
    int Fd() const { return held_.fd; }
    // Closes the file, which releases the lock; false when the close fails.
    bool Release();

private:
    LockingFd held_;
    bool lockFailed_ = false;
};

// Replaces the content of the file at target (a path with its links resolved) with text
// so that a kill at any moment leaves the old or the new content: the text goes to an
// unnamed temporary file beside the target (or, where the file system has none, a named
// one, .vexo_record.<pid>.<n>.tmp) that is renamed over it once complete; owner, mode
// and extended attributes (a POSIX ACL among them) are kept. Where the directory lets no
// file be created, or a new file could not be given the old owner or every attribute,
// the file is rewritten in place instead, and put back as it was when that fails. A file
// this process may not open for writing is refused. Temporaries that killed processes
// left behind are removed on the way. False on failure, the file unchanged.
bool ReplaceRecordFile(const std::string& target, const std::string& text);

}  // namespace util

#endif  // VEXO_RECORD_IO_H
