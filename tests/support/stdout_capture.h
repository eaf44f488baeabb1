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

#endif  // VEXO_TESTS_STDOUT_CAPTURE_H
