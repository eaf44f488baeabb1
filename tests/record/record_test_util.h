// Scratch directory and whole-file helpers for the record tests.
#ifndef VEXO_TESTS_RECORD_TEST_UTIL_H
#define VEXO_TESTS_RECORD_TEST_UTIL_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// A fresh directory under the system's temporary directory (or under parent), removed
// with everything in it.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path())
    {
        std::string pattern = (parent / "vexo_record_XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }
    // Number of entries in the directory (left-over temporary files show up here).
    std::size_t EntryCount() const
    {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path_)) {
            ++n;
        }
        return n;
    }

private:
    std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Caps the size of files this process may write (root is not exempt), so a write that
// grows a file past the cap fails the way a full disk does. Restored on destruction.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit capped = saved_;
        capped.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeCap()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Runs check as a user who is not root (root may write anywhere): in a child process
// that drops to nobody when this one is root, else right here.
inline void ExpectAsUnprivileged(const std::function<bool()>& check)
{
    if (geteuid() == 0) {
        EXPECT_EXIT(
            {
                const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
                _exit(dropped && check() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    } else {
        EXPECT_TRUE(check());
    }
}

#endif  // VEXO_TESTS_RECORD_TEST_UTIL_H
