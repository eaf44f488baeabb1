/*
 * Keeps a process-wide registry of named bool, int32 and string flags, each with storage whose
 * address goes to the registering code, and fills that storage from argv. ParseCommandLine walks
 * the arguments and hands each one starting with '-' to TakeArgument. TakeArgument resolves the
 * name, including --help and --no<name>, and converts the value. The first error ends parsing with
 * a message on standard error, and values already assigned stay. Flags must be registered before
 * parsing, since parsing only finds registered names.
 */
#include "vexo_flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sdk_trace.h"

namespace vexo {

namespace {

enum class FlagType { kBool, kInt32, kString };

// Flag records sit in a vector that may reallocate; the values live behind unique_ptr, so pointers
// already handed out outlive a reallocation.
struct Flag {
    std::string name;
    FlagType type;
    // Exactly one of these holds the value; its address is handed out and never moves.
    std::unique_ptr<bool> boolValue;
    std::unique_ptr<int32_t> int32Value;
    std::unique_ptr<std::string> stringValue;
};

struct Registry {
    std::vector<Flag> flags;
    std::string usage;
};

// Built on first use: flags are registered from other modules' static initialisers.
// Never destroyed, so flag storage stays valid for destructors that run at exit.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Linear scan by exact name; the first match wins.
Flag* Find(const std::string& name)
{
    for (Flag& flag : TheRegistry().flags) {
        if (flag.name == name) {
            return &flag;
        }
    }
    return nullptr;
}

// A second registration of the same name reuses the first record when the types agree, so both
// callers share one storage; it returns nullptr when they differ. The returned pointer points into
// the vector and stays valid only until the next registration.
Flag* Register(const std::string& name, FlagType type)
{
    if (Flag* existing = Find(name)) {
        std::fprintf(stderr, "ERROR: flag '%s' registered twice\n", name.c_str());
        return existing->type == type ? existing : nullptr;
    }
    TheRegistry().flags.push_back(Flag{name, type, nullptr, nullptr, nullptr});
    return &TheRegistry().flags.back();
}

bool ParseBool(const std::string& text, bool& value)
{
    // Only these exact lowercase words are accepted; anything else, "True" included, fails and
    // leaves value unchanged.
    static const char* const kTrue[] = {"true", "1", "yes"};
    static const char* const kFalse[] = {"false", "0", "no"};
    for (const char* word : kTrue) {
        if (text == word) {
            value = true;
            return true;
        }
    }
    for (const char* word : kFalse) {
        if (text == word) {
            value = false;
            return true;
        }
    }
    return false;
}

bool ParseInt32(const std::string& text, int32_t& value)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading spaces and takes a sign, so " -5" passes. "12x", "" and values outside
    // int32 fail, leaving value unchanged.
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

int Reject(const char* format, const std::string& what)
{
    std::fprintf(stderr, format, what.c_str());
    std::fputc('\n', stderr);
    return 1;
}

// Takes argv[i] (and argv[i + 1] when it holds the value); i ends on the last argument used.
int TakeArgument(int argc, char** argv, int& i, bool& helpAsked)
{
    const std::string arg = argv[i];
    // "--out" and "-out" both give the name "out"; everything after the first '=' is the value,
    // which may be empty.
    size_t start = arg.compare(0, 2, "--") == 0 ? 2 : 1;
    const size_t eq = arg.find('=');
    std::string name = arg.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? arg.substr(eq + 1) : std::string();
    if (name.empty()) {
        return Reject("ERROR: malformed argument '%s'", arg);
    }

    Flag* flag = Find(name);
    // --help is handled here only when no flag is registered under "help" and no value follows.
    if (flag == nullptr && name == "help" && !hasValue) {
        helpAsked = true;
        if (Flag* h = Find("h"); h != nullptr && h->type == FlagType::kBool) {
            *h->boolValue = true;
        }
        return 0;
    }
    // --noX clears bool flag X only when no flag is named "noX" itself; otherwise the argument
    // falls through and is reported as unknown.
    if (flag == nullptr && !hasValue && name.compare(0, 2, "no") == 0) {
        Flag* negated = Find(name.substr(2));
        if (negated != nullptr && negated->type == FlagType::kBool) {
            *negated->boolValue = false;
            return 0;
        }
    }
    if (flag == nullptr) {
        return Reject("ERROR: unknown command line flag '%s'", name);
    }

    switch (flag->type) {
        case FlagType::kBool:
            if (!hasValue) {
                *flag->boolValue = true;
                return 0;
            }
            if (!ParseBool(value, *flag->boolValue)) {
                return Reject("ERROR: illegal value for bool flag '%s'", arg);
            }
            return 0;
        case FlagType::kInt32:
        case FlagType::kString: {
            std::string text = value;
            if (!hasValue) {
                // Without '=', the next argument is the value even if it starts with '-', and i
                // advances past it. Example: "--out x" stores "x", and ParseCommandLine resumes
                // after it.
                if (i + 1 >= argc) {
                    return Reject("ERROR: flag '%s' is missing its value", arg);
                }
                text = argv[++i];
            }
            if (flag->type == FlagType::kString) {
                *flag->stringValue = text;
                return 0;
            }
            if (!ParseInt32(text, *flag->int32Value)) {
                return Reject("ERROR: illegal value for int32 flag '%s'", "--" + name + "=" + text);
            }
            return 0;
        }
    }
    // Reached only for a type outside the enum.
    return 1;
}

}  // namespace

bool* RegisterParamBool(const std::string& name, bool defaultValue, const std::string& help)
{
    graph_sdk::Call("vexo::RegisterParamBool").Arg(name).Arg(defaultValue ? "true" : "false").Arg(help).Done();
    Flag* flag = Register(name, FlagType::kBool);
    if (flag == nullptr) {
        return nullptr;
    }
    // On a duplicate registration the storage exists already, so its current value is kept and
    // this default is ignored.
    if (!flag->boolValue) {
        flag->boolValue.reset(new bool(defaultValue));
    }
    return flag->boolValue.get();
}

int32_t* RegisterParamInt32(const std::string& name, int32_t defaultValue, const std::string& help)
{
    graph_sdk::Call("vexo::RegisterParamInt32").Arg(name).Arg(static_cast<long long>(defaultValue)).Arg(help).Done();
    Flag* flag = Register(name, FlagType::kInt32);
    if (flag == nullptr) {
        return nullptr;
    }
    if (!flag->int32Value) {
        flag->int32Value.reset(new int32_t(defaultValue));
    }
    return flag->int32Value.get();
}

std::string* RegisterParamString(const std::string& name, const std::string& defaultValue,
                                 const std::string& help)
{
    graph_sdk::Call("vexo::RegisterParamString").Arg(name).Arg(defaultValue).Arg(help).Done();
    Flag* flag = Register(name, FlagType::kString);
    if (flag == nullptr) {
        return nullptr;
    }
    if (!flag->stringValue) {
        flag->stringValue.reset(new std::string(defaultValue));
    }
    return flag->stringValue.get();
}

void SetUsageMessage(const std::string& usage)
{
    graph_sdk::Call("vexo::SetUsageMessage").Arg(usage).Done();
    TheRegistry().usage = usage;
}

int ParseCommandLine(int argc, char** argv)
{
    graph_sdk::Call call("vexo::ParseCommandLine");
    for (int i = 1; i < argc; ++i) {
        call.Arg(argv[i] == nullptr ? "(null)" : argv[i]);
    }
    int forced = 0;
    if (graph_sdk::Forced("vexo::ParseCommandLine", forced)) {
        return call.Done(forced);
    }

    bool helpAsked = false;
    int i = 1;
    // A null entry ends the walk like the end of argv.
    for (; i < argc && argv[i] != nullptr; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // A lone "-" and any argument not starting with '-' are rejected rather than kept as
        // positional arguments.
        if (arg.size() < 2 || arg[0] != '-') {
            return call.Done(Reject("ERROR: unexpected argument '%s' (flags look like --name=value)", arg));
        }
        if (TakeArgument(argc, argv, i, helpAsked) != 0) {
            return call.Done(1);
        }
    }
    // Reachable only after "--": anything that follows it is refused, so "--" may only be the last
    // argument.
    if (i < argc && argv[i] != nullptr) {
        return call.Done(Reject("ERROR: unexpected argument '%s' (flags look like --name=value)", argv[i]));
    }

    const Flag* h = Find("h");
    // The usage text is printed, and 0 still returned, both for --help and whenever a bool "h"
    // flag is true, whether set on the command line or by its default.
    if (helpAsked || (h != nullptr && h->type == FlagType::kBool && *h->boolValue)) {
        std::fputs(TheRegistry().usage.c_str(), stderr);
    }
    return call.Done(0);
}

bool* GetFlagBoolValue(std::string name)
{
    Flag* flag = Find(name);
    graph_sdk::Call("vexo::GetFlagBoolValue").Arg(name).Done();
    // Returns nullptr when the name is unknown or registered with another type.
    return flag != nullptr && flag->type == FlagType::kBool ? flag->boolValue.get() : nullptr;
}

std::string* GetFlagStingValue(std::string name)
{
    Flag* flag = Find(name);
    graph_sdk::Call("vexo::GetFlagStingValue").Arg(name).Done();
    return flag != nullptr && flag->type == FlagType::kString ? flag->stringValue.get() : nullptr;
}

int32_t* GetFlagInt32Value(std::string name)
{
    Flag* flag = Find(name);
    graph_sdk::Call("vexo::GetFlagInt32Value").Arg(name).Done();
    return flag != nullptr && flag->type == FlagType::kInt32 ? flag->int32Value.get() : nullptr;
}

}  // namespace vexo
