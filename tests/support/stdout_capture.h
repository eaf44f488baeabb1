// Runs a callable with standard output captured, for tests of the printed reports.
#ifndef VEXO_TESTS_STDOUT_CAPTURE_H
#define VEXO_TESTS_STDOUT_CAPTURE_H

#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>

template <typename F>
std::pair<decltype(std::declval<F>()()), std::string> CaptureStdout(F&& f)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    auto result = f();
    std::fflush(stdout);
    return {result, testing::internal::GetCapturedStdout()};
}

// Reports with their source lines replaced by N ("[ERROR][f][N] ..."), so that whole texts
// can be compared.
inline std::string WithoutLineNumbers(const std::string& out)
{
    std::string result;
    for (size_t i = 0; i < out.size(); ++i) {
        result += out[i];
        if (out[i] == '[' && i + 1 < out.size() && out[i + 1] >= '0' && out[i + 1] <= '9') {
            while (i + 1 < out.size() && out[i + 1] >= '0' && out[i + 1] <= '9') {
                ++i;
            }
            result += 'N';
        }
    }
    return result;
}

#endif  // VEXO_TESTS_STDOUT_CAPTURE_H
