// A small device runner with the six entry points of the real one, for builds and tests
// on machines without the accelerator.
//
// Sessions get ids "rqa-session-<n>", a model file that exists gets model id <n> (both
// counted from 1 per load of this library), and a run copies each input buffer into the
// output buffer of the same index (as many bytes as the shorter of the two holds). With
// n = max(iterations, 1), a run reports totalTime 2000 * n ns and, with profiling on,
// taskDuration {"conv1": 1500 * n, "relu1": 250 * n} and coreTime {"conv1": 1000 * n,
// "relu1": 125 * n}.
//
// Scripting, read on every call:
//   RQA_STANDIN_FAIL=Name=code[,Name=code...]  the named entry returns code without
//                                              doing its work
//   RQA_STANDIN_TRANSCRIPT=<file>               every call appends one line to <file>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "rqx_records.h"

#define RQA_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

constexpr int RQA_OK = 0;
constexpr int RQA_UNKNOWN_SESSION = 3;
constexpr int RQA_NO_MODEL_FILE = 4;
constexpr int RQA_BAD_ARGUMENT = 6;

struct RunnerState {
    uint32_t sessionCount = 0;
    uint32_t modelCount = 0;
    std::set<std::string> sessions;
    std::map<uint32_t, std::string> models;  // model id -> owning session
};

RunnerState g_state;

// The forced result of an entry, if RQA_STANDIN_FAIL names it.
bool ForcedResult(const char* entry, int& code)
{
    const char* list = std::getenv("RQA_STANDIN_FAIL");
    if (list == nullptr) {
        return false;
    }
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::string::size_type eq = item.find('=');
        if (eq != std::string::npos && item.compare(0, eq, entry) == 0) {
            code = std::atoi(item.c_str() + eq + 1);
            return true;
        }
    }
    return false;
}

void Record(const std::string& line, int ret)
{
    const char* path = std::getenv("RQA_STANDIN_TRANSCRIPT");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s -> %d\n", line.c_str(), ret);
        std::fclose(file);
    }
}

bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

RQA_ENTRY int RqaRunnerInit(const std::map<std::string, std::string>& config)
{
    std::string line = "RqaRunnerInit";
    for (const auto& [key, value] : config) {
        line += " " + key + "=" + value;
    }
    int ret = RQA_OK;
    ForcedResult("RqaRunnerInit", ret);
    Record(line, ret);
    return ret;
}

RQA_ENTRY int RqaFinalize()
{
    int ret = RQA_OK;
    if (!ForcedResult("RqaFinalize", ret)) {
        g_state.sessions.clear();
        g_state.models.clear();
    }
    Record("RqaFinalize", ret);
    return ret;
}

RQA_ENTRY int CreateSession(rqx::SessionType type, std::string& sessionId)
{
    std::string line = "CreateSession type=" + std::to_string(type) + " in=\"" + sessionId + "\"";
    int ret = RQA_OK;
    if (!ForcedResult("CreateSession", ret)) {
        sessionId = "rqa-session-" + std::to_string(++g_state.sessionCount);
        g_state.sessions.insert(sessionId);
        line += " out=\"" + sessionId + "\"";
    }
    Record(line, ret);
    return ret;
}

RQA_ENTRY int CloseSession(const std::string& sessionId)
{
    int ret = RQA_OK;
    if (!ForcedResult("CloseSession", ret)) {
        ret = g_state.sessions.erase(sessionId) == 1 ? RQA_OK : RQA_UNKNOWN_SESSION;
    }
    Record("CloseSession session=\"" + sessionId + "\"", ret);
    return ret;
}

RQA_ENTRY int LoadModelFromFile(const std::string& sessionId, const std::string& modelPath, uint32_t* modelId)
{
    std::string line = "LoadModelFromFile session=\"" + sessionId + "\" path=\"" + modelPath + "\"";
    int ret = RQA_OK;
    if (!ForcedResult("LoadModelFromFile", ret)) {
        if (g_state.sessions.count(sessionId) == 0) {
            ret = RQA_UNKNOWN_SESSION;
        } else if (modelId == nullptr) {
            ret = RQA_BAD_ARGUMENT;
        } else if (!IsRegularFile(modelPath)) {
            ret = RQA_NO_MODEL_FILE;
        } else {
            *modelId = ++g_state.modelCount;
            g_state.models[*modelId] = sessionId;
            line += " model=" + std::to_string(*modelId);
        }
    }
    Record(line, ret);
    return ret;
}

#ifndef RQA_STANDIN_WITHOUT_RUN_MODEL
namespace {

constexpr int RQA_UNKNOWN_MODEL = 5;

std::string Lengths(const std::vector<rqx::DataBuf>& bufs)
{
    std::string text;
    for (const rqx::DataBuf& buf : bufs) {
        text += (text.empty() ? "" : ",") + std::to_string(buf.length);
    }
    return text;
}

}  // namespace

RQA_ENTRY int RunModel(const std::string& sessionId, rqx::RunConfig& config, rqx::RunResult& result)
{
    std::string line = "RunModel session=\"" + sessionId + "\" model=" + std::to_string(config.modelId) +
                       " profiling=" + std::to_string(config.profiling) +
                       " iterations=" + std::to_string(config.iterations) + " inputs=" + Lengths(config.inputs) +
                       " outputs=" + Lengths(config.outputs);
    int ret = RQA_OK;
    if (!ForcedResult("RunModel", ret)) {
        auto model = g_state.models.find(config.modelId);
        if (g_state.sessions.count(sessionId) == 0) {
            ret = RQA_UNKNOWN_SESSION;
        } else if (model == g_state.models.end() || model->second != sessionId) {
            ret = RQA_UNKNOWN_MODEL;
        } else {
            size_t pairs = std::min(config.inputs.size(), config.outputs.size());
            for (size_t i = 0; i < pairs; ++i) {
                const rqx::DataBuf& in = config.inputs[i];
                const rqx::DataBuf& out = config.outputs[i];
                if (in.data != nullptr && out.data != nullptr) {
                    std::memmove(out.data, in.data, std::min(in.length, out.length));
                }
            }
            uint64_t n = config.iterations > 0 ? static_cast<uint64_t>(config.iterations) : 1;
            result.totalTime = 2000 * n;
            if (config.profiling) {
                result.taskDuration = {{"conv1", 1500 * n}, {"relu1", 250 * n}};
                result.coreTime = {{"conv1", 1000 * n}, {"relu1", 125 * n}};
            }
        }
    }
    Record(line, ret);
    return ret;
}
static_assert(std::is_same_v<decltype(&RunModel), rqx::RunModelFunc>);
#endif

// The entries must match what the binding casts them to.
static_assert(std::is_same_v<decltype(&RqaRunnerInit), rqx::RunnerInitFunc>);
static_assert(std::is_same_v<decltype(&RqaFinalize), rqx::FinalizeFunc>);
static_assert(std::is_same_v<decltype(&CreateSession), rqx::CreateSessionFunc>);
static_assert(std::is_same_v<decltype(&CloseSession), rqx::CloseSessionFunc>);
static_assert(std::is_same_v<decltype(&LoadModelFromFile), rqx::LoadModelFunc>);
