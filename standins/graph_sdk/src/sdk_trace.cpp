/*
 * Builds the transcript and reads the forced results described in sdk_trace.h. A Call collects one
 * tab-separated line: the call name, then each argument escaped. Done appends that line to the
 * file named by VEXO_SDK_TRANSCRIPT, with the result when one is given. Forced looks up a call
 * name in VEXO_SDK_FORCE, so a hooked function can return the chosen result before doing any work.
 */
#include "sdk_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace graph_sdk {

namespace {

// Escapes only the characters that would split a field or a line, so a transcript line still
// splits cleanly on tabs and newlines.
std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

// Quotes one map key or value. The whole map text then goes through Escape again, so one backslash
// in a value ends up as four in the transcript.
std::string Quote(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
        }
        out += *p;
    }
    return out + "\"";
}

}  // namespace

bool Forced(const char* call, int& result)
{
    const char* forcedList = std::getenv("VEXO_SDK_FORCE");
    if (forcedList == nullptr) {
        return false;
    }
    const std::string list(forcedList);
    const size_t nameLen = std::strlen(call);
    size_t pos = 0;
    // The <= also visits the empty entry after a trailing comma. Once the last entry ends at size,
    // pos becomes size + 1 and the loop stops.
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string entry = list.substr(pos, end - pos);
        // The entry must be the exact name followed by '=', so "vexo::SaveAll=1" does not match
        // the name "vexo::Save".
        if (entry.size() > nameLen && entry.compare(0, nameLen, call) == 0 && entry[nameLen] == '=') {
            char* stop = nullptr;
            const long value = std::strtol(entry.c_str() + nameLen + 1, &stop, 10);
            // Only a whole decimal number counts. An entry such as "vexo::Save=5x" or
            // "vexo::Save=" is skipped, and the entries after it are still searched.
            if (stop != entry.c_str() + nameLen + 1 && *stop == '\0') {
                result = static_cast<int>(value);
                return true;
            }
        }
        pos = end + 1;
    }
    return false;
}

Call::Call(const char* name) : line_(name) {}

Call& Call::Arg(const std::string& value)
{
    line_ += '\t';
    line_ += Escape(value);
    return *this;
}

Call& Call::Arg(const char* value)
{
    return Arg(std::string(value == nullptr ? "(null)" : value));
}

Call& Call::Arg(long long value)
{
    return Arg(std::to_string(value));
}

Call& Call::Arg(const std::map<gk::LumeraString, gk::LumeraString>& options)
{
    std::string text = "{";
    for (const auto& entry : options) {
        if (text.size() > 1) {
            text += ',';
        }
        text += Quote(entry.first.GetString()) + ":" + Quote(entry.second.GetString());
    }
    return Arg(text + "}");
}

void Call::Done()
{
    const char* path = std::getenv("VEXO_SDK_TRANSCRIPT");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // The newline is added here, so Done(int) must append its result before it calls Done.
    line_ += '\n';
    // One write per line keeps lines whole even if a call is made from another thread.
    if (FILE* file = std::fopen(path, "a")) {
        std::fwrite(line_.data(), 1, line_.size(), file);
        std::fclose(file);
    }
}

int Call::Done(int result)
{
    // Returning the result lets each hooked function end with return call.Done(value).
    line_ += "\t=> " + std::to_string(result);
    Done();
    return result;
}

}  // namespace graph_sdk
