// Forked children in tests: which sanitizer the test runs under, and waiting for children
// against a deadline, so that a child that hangs fails the test instead of the whole run.
#ifndef VEXO_TESTS_CHILD_PROCESSES_H
#define VEXO_TESTS_CHILD_PROCESSES_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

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

namespace vexo_test {

// What WaitForChildren gives for a child that did not leave by exit.
constexpr int kChildHung = -1;      // still running at the deadline, and killed
constexpr int kChildSignalled = -2;  // ended by a signal
constexpr int kChildLost = -3;      // not a child of this process

// Waits for every child until the deadline and gives each one's exit code, in the order
// of children; those still running then are killed.
inline std::vector<int> WaitForChildren(const std::vector<pid_t>& children, std::chrono::steady_clock::duration limit)
{
    std::vector<int> codes(children.size(), kChildHung);
    std::vector<bool> running(children.size(), true);
    std::size_t left = children.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (left > 0) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!running[i]) {
                continue;
            }
            int status = 0;
            const pid_t done = waitpid(children[i], &status, WNOHANG);
            if (done == 0) {
                continue;
            }
            codes[i] = done != children[i] ? kChildLost : WIFEXITED(status) ? WEXITSTATUS(status) : kChildSignalled;
            running[i] = false;
            --left;
        }
        if (left > 0 && std::chrono::steady_clock::now() > deadline) {
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (running[i]) {
                    kill(children[i], SIGKILL);
                    waitpid(children[i], nullptr, 0);
                }
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return codes;
}

inline int WaitForChild(pid_t child, std::chrono::steady_clock::duration limit)
{
    return WaitForChildren({child}, limit)[0];
}

inline int CountOf(const std::vector<int>& codes, int code)
{
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

}  // namespace vexo_test

#endif  // VEXO_TESTS_CHILD_PROCESSES_H
