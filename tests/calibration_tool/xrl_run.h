// Runs the built vexo_xrl in a scratch directory and reads back what it did: exit code,
// standard output and error, and the stand-in SDK's transcript of outside calls.
#ifndef VEXO_TESTS_XRL_RUN_H
#define VEXO_TESTS_XRL_RUN_H

#include <string>
#include <utility>
#include <vector>

namespace xrl_test {

struct SdkCall {
    std::string name;
    std::vector<std::string> args;
    bool hasResult = false;
    int result = 0;
};

struct XrlRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<SdkCall> calls;

    // Log lines and reports in call order: "<level>|<source file>|<text>" (line number and
    // trailing newline dropped) and "report|<text>".
    std::vector<std::string> Events() const;
    // The calls of the given names, as "name(arg, arg) => result".
    std::vector<std::string> CallsOf(const std::vector<std::string>& names) const;
    const SdkCall* First(const std::string& name) const;
    size_t Count(const std::string& name) const;
};

// A fresh directory removed again when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

XrlRun RunXrl(const ScratchDir& dir, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {});

std::string ReadFile(const std::string& path);
std::string TinyModel(const std::string& name);

}  // namespace xrl_test

#endif  // VEXO_TESTS_XRL_RUN_H
