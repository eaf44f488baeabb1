#include "proto_simulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace vexo_tf {
namespace {

// Whole content of an open descriptor; false on any read error.
bool ReadAll(int fd, std::string& text)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A short name in target's directory (a rename cannot cross file systems) that no other
// writer of this or another process uses.
std::string TemporaryName(const std::string& target)
{
    static std::atomic<unsigned long> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return directory + ".vexo_record." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) +
        ".tmp";
}

}  // namespace

int ParseRecordFile(std::string path, InnerData& data)
{
    InnerProto proto;
    int ret = proto.Init();
    if (ret != util::SUCCESS) {
        return ret;
    }
    std::vector<char> resolved(PATH_MAX + 1, '\0');
    if (realpath(path.c_str(), resolved.data()) == nullptr) {
        return util::PATH_NOT_RESOLVED;
    }
    // A file that is there but cannot be read in full is not an empty file: reading it as
    // one would make the next write drop every record it holds.
    int fd = open(resolved.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return util::PATH_NOT_RESOLVED;
    }
    std::string text;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && ReadAll(fd, text);
    close(fd);
    if (!ok) {
        return util::PATH_NOT_RESOLVED;
    }
    return proto.Parse(text, data);
}

int WriteToRecordFile(InnerData& data, const std::string& path)
{
    const std::string text = data.Dump();

    // Replace the file a symbolic link points to, not the link.
    std::string target = path;
    std::vector<char> resolved(PATH_MAX + 1, '\0');
    if (realpath(path.c_str(), resolved.data()) != nullptr) {
        target = resolved.data();
    }
    struct stat original;
    const bool exists = stat(target.c_str(), &original) == 0;
    if (exists && !S_ISREG(original.st_mode)) {
        return util::OPEN_FOR_WRITE_FAILED;  // a device or directory cannot be replaced by a file
    }
    if (exists) {
        // The rename below would replace a file this process may not write.
        const int probe = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) {
            return util::OPEN_FOR_WRITE_FAILED;
        }
        close(probe);
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = TemporaryName(target);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return util::OPEN_FOR_WRITE_FAILED;
    }
    bool ok = true;
    if (exists) {
        if (fchown(fd, original.st_uid, original.st_gid) != 0) {
            // Only a privileged process can hand a file to another owner; the text matters more.
        }
        ok = fchmod(fd, original.st_mode & 07777) == 0;
    }
    ok = ok && WriteAll(fd, text) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return util::OPEN_FOR_WRITE_FAILED;
    }
    return util::SUCCESS;
}

}  // namespace vexo_tf
