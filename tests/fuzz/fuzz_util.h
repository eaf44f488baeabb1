// Scratch files and the failure report shared by the fuzz targets.
#ifndef VEXO_TESTS_FUZZ_UTIL_H
#define VEXO_TESTS_FUZZ_UTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

// A property the target checks does not hold: report it and let libFuzzer keep the input.
[[noreturn]] inline void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "FUZZ CHECK FAILED: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::abort();
}

// One directory per process, in memory where the machine has /dev/shm: the record
// writers sync every file they write. Removed at exit.
inline const std::string& ScratchDir()
{
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/vexo_fuzz_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            Fail("mkdtemp in %s: %s", base.c_str(), std::strerror(errno));
        }
        static std::string made = buffer.data();
        std::atexit([] {
            if (DIR* d = opendir(made.c_str())) {
                while (dirent* e = readdir(d)) {
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                        unlink((made + "/" + e->d_name).c_str());
                    }
                }
                closedir(d);
            }
            rmdir(made.c_str());
        });
        return made;
    }();
    return dir;
}

inline void WriteFile(const std::string& path, const void* bytes, size_t size)
{
    unlink(path.c_str());  // a writer may have left the file read-only or replaced it
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Fail("create %s: %s", path.c_str(), std::strerror(errno));
    }
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) {
            Fail("write %s: %s", path.c_str(), std::strerror(errno));
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

inline std::string ReadFile(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("open %s: %s", path.c_str(), std::strerror(errno));
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            Fail("read %s: %s", path.c_str(), std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Names in dir other than "." and "..", in directory order.
inline std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// Printable form of a byte string for failure reports.
inline std::string Escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace fuzz

#endif  // VEXO_TESTS_FUZZ_UTIL_H
