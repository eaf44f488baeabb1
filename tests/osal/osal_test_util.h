// Temp trees, whole-file helpers and bounded child processes for the OS wrapper tests.
#ifndef VEXO_TESTS_OSAL_TEST_UTIL_H
#define VEXO_TESTS_OSAL_TEST_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace osal_test {

// A fresh directory per test; ctest runs tests in parallel, so names must not collide.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vexo_osal_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = made;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteWhole(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reaps pid within the time limit; a child that overstays is killed and reported.
// Returns the raw wait status, or -1 on timeout.
inline int WaitBounded(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r < 0 || std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << pid << " did not finish in time";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs body in a forked child (a private copy of the process: its user id, nice value
// and threads stay there) and returns its exit code; the body returns 0 for success or
// a code naming the check that failed. Call before the test starts any thread.
inline int RunInChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
        alarm(15);
        _exit(body());
    }
    int status = WaitBounded(pid);
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace osal_test

#endif  // VEXO_TESTS_OSAL_TEST_UTIL_H
