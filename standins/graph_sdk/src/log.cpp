/*
 * Writes log lines to standard error when their level reaches a process-wide threshold set by
 * VexoLog::Init, and gives graph_sdk::Diagnose and ReportCmdError their output. Messages are first
 * formatted printf-style into a std::string, then filtered and written by Write as one line ending
 * in a newline.
 */
#include "vexo_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "sdk_trace.h"
#include "vexo_error_report.h"

namespace vexo {

namespace {

// Position in kLevels gives the order debug 0 < info 1 < warning 2 < error 3; any other text gives
// -1.
int Rank(const std::string& level)
{
    static const char* const kLevels[] = {"debug", "info", "warning", "error"};
    for (int i = 0; i < 4; ++i) {
        if (level == kLevels[i]) {
            return i;
        }
    }
    return -1;
}

int g_threshold = 1;  // info until Init says otherwise

std::string Format(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // The first vsnprintf only measures the length; it consumes a copy because a va_list cannot be
    // reused once read.
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size < 0) {
        return std::string();
    }
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(size));
}

void Write(const std::string& level, const std::string& module, const std::string& tag, const std::string& text)
{
    const int rank = Rank(level);
    // Unknown levels are dropped. With the default threshold 1, "debug" lines are suppressed and
    // the others written.
    if (rank < 0 || rank < g_threshold) {
        return;
    }
    std::string line = tag + "[" + module + "]" + text;
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::fputs(line.c_str(), stderr);
}

}  // namespace

VexoLog* VexoLog::GetInstance()
{
    static VexoLog instance;
    return &instance;
}

int VexoLog::Init(const std::string& level)
{
    graph_sdk::Call call("vexo::VexoLog::Init");
    call.Arg(level);
    int forced = 0;
    if (graph_sdk::Forced("vexo::VexoLog::Init", forced)) {
        return call.Done(forced);
    }
    const int rank = Rank(level);
    // An unknown level leaves the threshold unchanged.
    if (rank < 0) {
        return call.Done(1);
    }
    g_threshold = rank;
    return call.Done(0);
}

void VexoLog::LogOut(const std::string& level, const std::string& module, const std::string& tag,
                     const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A null format still yields a line carrying only the tag and module.
    const std::string text = format == nullptr ? std::string() : Format(format, args);
    va_end(args);
    graph_sdk::Call("vexo::VexoLog::LogOut").Arg(level).Arg(module).Arg(tag).Arg(text).Done();
    Write(level, module, tag, text);
}

void ReportCmdError(const std::string& message)
{
    graph_sdk::Call("vexo::ReportCmdError").Arg(message).Done();
    // Written whatever the log threshold.
    std::fprintf(stderr, "[REPORT] %s\n", message.c_str());
}

}  // namespace vexo

namespace graph_sdk {

void Diagnose(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = vexo::Format(format, args);
    va_end(args);
    // Logged at "error", the highest rank, so it passes every threshold.
    vexo::Write("error", "GRAPH", "[ERROR]", text);
}

}  // namespace graph_sdk
