/*
 * Runs the vexo_xrl program as a child process inside a scratch directory and reads back its exit
 * code, its redirected standard output and error, and a transcript file whose path the child gets
 * through VEXO_SDK_TRANSCRIPT. ParseTranscript turns that file into SdkCall records, one per line.
 * The XrlRun queries then walk those records in call order: Events reduces log and report calls to
 * compact strings, CallsOf renders chosen calls as text, and First and Count look calls up by
 * name. ScratchDir owns the directory and deletes it with everything in it, including RunXrl's
 * output files, when it is destroyed.
 */
#include "xrl_run.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace xrl_test {

namespace {

// Backslash-t becomes a tab, backslash-n a newline, and a backslash before any other character
// yields that character, so a doubled backslash gives one; a lone trailing backslash is kept
// because nothing follows it.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
            const char next = field[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<SdkCall> ParseTranscript(const std::string& text)
{
    std::vector<SdkCall> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        SdkCall call;
        size_t pos = 0;
        bool first = true;
        while (true) {
            const size_t tab = line.find('\t', pos);
            // With no tab left the field runs to the end of the line; otherwise it is tab - pos
            // characters, so two adjacent tabs give an empty field.
            const std::string field = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
            if (first) {
                call.name = field;
                first = false;
            } else if (tab == std::string::npos && field.compare(0, 3, "=> ") == 0) {
                call.hasResult = true;
                call.result = std::atoi(field.c_str() + 3);
            } else {
                call.args.push_back(Unescape(field));
            }
            if (tab == std::string::npos) {
                break;
            }
            pos = tab + 1;
        }
        // Every line becomes a call, so an empty line adds one with an empty name and no
        // arguments.
        calls.push_back(call);
    }
    return calls;
}

}  // namespace

std::vector<std::string> XrlRun::Events() const
{
    std::vector<std::string> events;
    for (const SdkCall& call : calls) {
        if (call.name == "vexo::ReportCmdError") {
            events.push_back("report|" + call.args.at(0));
        }
        if (call.name != "vexo::VexoLog::LogOut") {
            continue;
        }
        // level, module, tag, formatted text "[file:line]message\n"
        const std::string& level = call.args.at(0);
        EXPECT_EQ(call.args.at(1), "VEXO");
        // Any level other than error or warning is expected to carry the tag "?".
        EXPECT_EQ(call.args.at(2), level == "error" ? "[ERROR]" : level == "warning" ? "[WARNING]" : "?");
        const std::string& text = call.args.at(3);
        const size_t colon = text.find(':');
        const size_t close = text.find(']');
        // For "[main.cpp:42]bad model\n" the colon is at 9 and the bracket at 12, with only digits
        // between them and a final newline, so the event is "error|main.cpp|bad model". The first
        // colon is used, and at least one digit is required.
        const bool shaped = !text.empty() && text[0] == '[' && colon != std::string::npos &&
                            close != std::string::npos && colon < close && close > colon + 1 &&
                            text.find_first_not_of("0123456789", colon + 1) == close && text.back() == '\n';
        EXPECT_TRUE(shaped) << "log text not \"[file:line]...\\n\": " << text;
        if (!shaped) {
            // Unshaped text is kept whole with "?" for the file, so the event list still has one
            // entry per log call, in order.
            events.push_back(level + "|?|" + text);
            continue;
        }
        events.push_back(level + "|" + text.substr(1, colon - 1) + "|" +
                         text.substr(close + 1, text.size() - close - 2));
    }
    return events;
}

std::vector<std::string> XrlRun::CallsOf(const std::vector<std::string>& names) const
{
    std::vector<std::string> out;
    for (const SdkCall& call : calls) {
        bool wanted = false;
        for (const std::string& name : names) {
            wanted = wanted || call.name == name;
        }
        if (!wanted) {
            continue;
        }
        std::string text = call.name + "(";
        for (size_t i = 0; i < call.args.size(); ++i) {
            text += (i == 0 ? "" : ", ") + call.args[i];
        }
        text += ")";
        if (call.hasResult) {
            text += " => " + std::to_string(call.result);
        }
        out.push_back(text);
    }
    return out;
}

const SdkCall* XrlRun::First(const std::string& name) const
{
    for (const SdkCall& call : calls) {
        if (call.name == name) {
            // The pointer refers into calls and stays valid only while that vector is left
            // unchanged.
            return &call;
        }
    }
    return nullptr;
}

size_t XrlRun::Count(const std::string& name) const
{
    size_t count = 0;
    for (const SdkCall& call : calls) {
        count += call.name == name ? 1 : 0;
    }
    return count;
}

ScratchDir::ScratchDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the XXXXXX in place, so pattern then holds the created directory's path.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vexo_xrl_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::string& content) const
{
    const std::string file = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when its path is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, which ParseTranscript turns into no
    // calls.
    text << in.rdbuf();
    return text.str();
}

std::string TinyModel(const std::string& name)
{
    return std::string(VEXO_TINY_MODELS_DIR) + "/" + name;
}

XrlRun RunXrl(const ScratchDir& dir, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env)
{
    const std::string outPath = dir.path() + "/.stdout";
    const std::string errPath = dir.path() + "/.stderr";
    const std::string transcript = dir.path() + "/.transcript";
    // Removing an earlier run's transcript keeps its calls from being read back when this run
    // writes none.
    std::remove(transcript.c_str());

    std::vector<std::string> argStore = {VEXO_XRL_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argStore's strings, so argStore must not change before execv.
    for (std::string& arg : argStore) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Flushing before fork keeps buffered test output from being written a second time by the
    // child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child enters the scratch directory only after redirecting, so relative paths in args
        // resolve against it. Any setup failure exits with 127, the same code a failed execv
        // gives.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.path().c_str()) != 0) {
            _exit(127);
        }
        // The unset comes before the caller's env, so a test can still set VEXO_SDK_FORCE
        // explicitly.
        unsetenv("VEXO_SDK_FORCE");
        setenv("VEXO_SDK_TRANSCRIPT", transcript.c_str(), 1);
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    XrlRun run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "could not run " << VEXO_XRL_PROGRAM;
        return run;
    }
    // A child killed by a signal maps to 128 plus the signal, so SIGSEGV (11) gives 139.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    run.calls = ParseTranscript(ReadFile(transcript));
    return run;
}

}  // namespace xrl_test
