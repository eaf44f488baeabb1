// A fixture around the stand-in runner: a scratch directory, the runner's transcript,
// forced entry results, and a look at the binding's state and at whether the runner
// library is mapped.
#ifndef VEXO_TESTS_RUNNER_FIXTURE_H
#define VEXO_TESTS_RUNNER_FIXTURE_H

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rqx_interface.h"
#include "stdout_capture.h"

namespace vexo {

struct RqxInterfaceTestPeer {
    static bool Loaded() { return RqxInterface::GetInstance()->loaded; }
    static void* Handle() { return RqxInterface::GetInstance()->handle; }
    // Which of the six entries are resolved, in binding order.
    static std::vector<bool> Entries()
    {
        const RqxInterface& r = *RqxInterface::GetInstance();
        return {r.runnerInitFunc != nullptr, r.finalizeFunc != nullptr,    r.createSessionFunc != nullptr,
                r.closeSessionFunc != nullptr, r.runModelFunc != nullptr, r.loadModelFunc != nullptr};
    }
};

}  // namespace vexo

// True when out is exactly one error line "[ERROR][<file>:<line>] <text>\n".
inline bool IsReport(const std::string& out, const std::string& file, const std::string& text)
{
    std::string head = "[ERROR][" + file + ":";
    if (out.compare(0, head.size(), head) != 0) {
        return false;
    }
    std::string::size_type end = out.find_first_not_of("0123456789", head.size());
    return end != head.size() && end != std::string::npos && out.substr(end) == "] " + text + "\n";
}

class RunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "vexo_rqx_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = std::filesystem::canonical(pattern).string();
        setenv("RQA_STANDIN_TRANSCRIPT", Transcript().c_str(), 1);
        unsetenv("RQA_STANDIN_FAIL");
        Quietly([] { vexo::RqxInterface::GetInstance()->ReleaseRqxLib(); });
    }

    void TearDown() override
    {
        Quietly([] { vexo::RqxInterface::GetInstance()->ReleaseRqxLib(); });
        unsetenv("RQA_STANDIN_TRANSCRIPT");
        unsetenv("RQA_STANDIN_FAIL");
        std::filesystem::remove_all(dir_);
    }

    // Runs f with standard output captured; returns what it printed.
    template <typename F>
    static std::string Quietly(F&& f)
    {
        return CaptureStdout([&] {
                   f();
                   return 0;
               })
            .second;
    }

    // "Entry=code[,Entry=code]": those entries of the stand-in return code.
    static void Force(const std::string& entries) { setenv("RQA_STANDIN_FAIL", entries.c_str(), 1); }

    // True when the runner library is mapped in this process.
    static bool RunnerMapped()
    {
        void* h = dlopen("librqa.so", RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) {
            dlclose(h);
        }
        return h != nullptr;
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Transcript() const { return Path("transcript.txt"); }

    std::string MakeFile(const std::string& name, const std::string& text = "") const
    {
        std::ofstream(Path(name)) << text;
        return Path(name);
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The runner calls so far, one line each.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(Transcript()));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The runner calls so far as "Entry -> code", details dropped.
    std::vector<std::string> Steps() const
    {
        std::vector<std::string> steps;
        for (const std::string& line : Calls()) {
            steps.push_back(line.substr(0, line.find(' ')) + line.substr(line.rfind(" -> ")));
        }
        return steps;
    }

    std::string dir_;
};

#endif  // VEXO_TESTS_RUNNER_FIXTURE_H
