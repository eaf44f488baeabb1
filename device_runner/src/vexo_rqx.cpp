/*
 * Implements both exported sets on top of the RqxInterface singleton. Each call copies its
 * arguments into rqx records and forwards them to the runner. On failure past the runner's init,
 * it finalizes the runner, so the library is unloaded. The native set returns RQX_OK, RQX_FAILED
 * or RQX_SUMMARY_FAILED. The C set fills a zero-initialized ResultInfo whose status stays 0 on
 * success. Runs can end with WriteSummary, which emits a CSV of per-operator times in
 * microseconds.
 */
#include "vexo_rqx.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "rqx_interface.h"
#include "rqx_report.h"
#include "vexo_rqx_internal.h"

namespace vexo {
namespace {

// Native-set results, matching the 0/1/2 codes of the exported header.
constexpr int RQX_OK = 0;
constexpr int RQX_FAILED = 1;
constexpr int RQX_SUMMARY_FAILED = 2;

// The realpath buffer: resolved paths longer than this fail to resolve.
static_assert(PATH_MAX == 4096, "realpath buffer size");

RqxInterface& Runner()
{
    return *RqxInterface::GetInstance();
}

// The C-ABI calls give the runner up on failure: status goes into the result handed back.
ResultInfo FinalizeWith(ResultInfo& result, int32_t status)
{
    result.status = status;
    // The finalize result is ignored; when nothing is bound, finalize only reports an error.
    Runner().RqaFinalize();
    return result;
}

std::map<std::string, std::string> RunnerConfig(const std::string& ip, const std::string& port)
{
    // The keys under which ip and port are handed to the runner's init.
    return {{"config_ip", ip}, {"config_port", port}};
}

// Nanoseconds to microseconds, in float as the summary has always been written.
float ToMicroseconds(uint64_t ns)
{
    // Example: 1500 ns becomes 1.5. Float keeps about seven significant digits, so large totals
    // lose their low nanoseconds.
    return static_cast<float>(ns) / 1000.0f;
}

// Opens, writes and closes; false when any of the three fails.
bool WriteSummaryFile(const std::string& path, rqx::RunResult result, const ResultInfo& info)
{
    // The open truncates, so an existing file is overwritten and a missing one is created, but its
    // directory must exist.
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        return false;
    }
    WriteSummary(std::move(result), info, out);
    out.close();
    // close() flushes, so checking fail() afterwards catches write errors as well as a failed
    // close.
    return !out.fail();
}

// Reads count records of one direction from the variable arguments. Stops at the first
// record that cannot be described, so the runner never sees a made-up buffer.
bool ReadRecords(va_list& args, uint32_t count, const char* direction, std::vector<rqx::DataBuf>& bufs)
{
    for (uint32_t i = 0; i < count; ++i) {
        // Each record must have been passed as a VoidData by value, because va_arg reads exactly
        // that type from the list.
        VoidData record = va_arg(args, VoidData);
        if (record.dtype == nullptr) {
            RQX_REPORT("[ERROR][%s:%d] run model, dtype of %s %u is nullptr\n", direction, i);
            return false;
        }
        if (DtypeSize(record.dtype) == 0) {
            RQX_REPORT("[ERROR][%s:%d] run model, dtype \"%s\" of %s %u is not float, int32 or float16\n",
                       record.dtype, direction, i);
            return false;
        }
        rqx::DataBuf buf;
        // The length is count times the element size; for example, 10 float16 elements give 20
        // bytes.
        ParserData(record, buf);
        bufs.push_back(buf);
    }
    return true;
}

}  // namespace

uint64_t DtypeSize(const char* dtype)
{
    if (dtype == nullptr) {
        return 0;
    }
    if (std::strcmp(dtype, "float") == 0 || std::strcmp(dtype, "int32") == 0) {
        // Matching is exact and case-sensitive. Anything else, including null, has size 0, which
        // ReadRecords treats as unknown.
        return 4;
    }
    if (std::strcmp(dtype, "float16") == 0) {
        return 2;
    }
    return 0;
}

void ParserData(VoidData data, rqx::DataBuf& buf)
{
    buf.data = data.data;
    // The count is widened before multiplying, so a 32-bit count times at most 4 cannot overflow.
    buf.length = static_cast<uint64_t>(data.count) * DtypeSize(data.dtype);
}

std::string ResolveFilePath(std::string path)
{
    // Only the directory part is resolved, so the file itself need not exist. A path without a
    // slash is returned unchanged and taken relative to the working directory. An unresolvable
    // directory yields an empty string, which callers treat as failure.
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return path;
    }
    std::string directory = path.substr(0, slash);
    char resolved[PATH_MAX] = {};
    if (realpath(directory.c_str(), resolved) == nullptr) {
        return std::string();
    }
    // Example: "out/sum.csv" becomes the absolute, symlink-free form of out followed by
    // "/sum.csv".
    return std::string(resolved) + "/" + path.substr(slash + 1);
}

void WriteSummary(rqx::RunResult result, const ResultInfo& info, std::ofstream& out)
{
    out << "Op Name,Task Duration(us),Xcore Time(us),Total Time(us)\n";
    // Entries are paired by position, not by name; the walk ends with the shorter map.
    auto task = result.taskDuration.cbegin();
    auto core = result.coreTime.cbegin();
    // std::map iterates in key order, so a row pairs the same operator only when both maps hold
    // the same names. The total appears only on the first row.
    for (bool first = true; task != result.taskDuration.cend() && core != result.coreTime.cend();
         ++task, ++core, first = false) {
        out << task->first << "," << ToMicroseconds(task->second) << "," << ToMicroseconds(core->second);
        if (first) {
            out << "," << info.totalTimeUs;
        }
        out << "\n";
    }
}

int RqxCreateSession(std::string& sessionId)
{
    // InitRqxLib rebinds even when already bound, and the runner's own init is not called here.
    int ret = Runner().InitRqxLib();
    if (ret != RQX_OK) {
        Runner().RqaFinalize();
        return ret;
    }
    if (Runner().RqaCreateSession(rqx::SESSION_DEFAULT, sessionId) != RQX_OK) {
        Runner().RqaFinalize();
        return RQX_FAILED;
    }
    return RQX_OK;
}

int RqxCloseSession(const std::string& sessionId)
{
    // Same shape as RqxCreateSession, but it closes the given session; the library stays bound on
    // success.
    int ret = Runner().InitRqxLib();
    if (ret != RQX_OK) {
        Runner().RqaFinalize();
        return ret;
    }
    if (Runner().RqaCloseSession(sessionId) != RQX_OK) {
        Runner().RqaFinalize();
        return RQX_FAILED;
    }
    return RQX_OK;
}

}  // namespace vexo

using vexo::ResultInfo;
using vexo::FinalizeWith;
using vexo::Runner;

int RqxInitializeOnLumera(const std::string& ip, const std::string& port, std::string& sessionId)
{
    // A failed init or bind returns its code directly, without the finalize that the later step
    // uses.
    int ret = Runner().RqaRunnerInit(vexo::RunnerConfig(ip, port));
    if (ret != vexo::RQX_OK) {
        return ret;
    }
    if (Runner().RqaCreateSession(rqx::SESSION_DEFAULT, sessionId) != vexo::RQX_OK) {
        Runner().RqaFinalize();
        return vexo::RQX_FAILED;
    }
    return vexo::RQX_OK;
}

int RqxFinalizeOnLumera(const std::string& sessionId)
{
    // The library is finalized whatever the close returned, and the close result is what the
    // caller sees.
    int ret = Runner().RqaCloseSession(sessionId);
    Runner().RqaFinalize();
    return ret;
}

int RqxLoadModelOnLumera(const std::string& modelPath, const std::string& sessionId, uint32_t* modelId)
{
    // Does not bind on demand, so it needs a binding left by an earlier call.
    if (Runner().RqaLoadModelFromFile(sessionId, modelPath, modelId) != vexo::RQX_OK) {
        Runner().RqaFinalize();
        return vexo::RQX_FAILED;
    }
    return vexo::RQX_OK;
}

int RqxRunModelOnLumera(const vexo::ProfilingConfig& config, uint32_t modelId, const std::string& sessionId,
                        const std::vector<vexo::DataBlock>& inputs, const std::vector<vexo::DataBlock>& outputs)
{
    rqx::RunConfig runConfig;
    runConfig.modelId = modelId;
    runConfig.profiling = config.enable;
    // Without profiling, the run is forced to a single iteration.
    runConfig.iterations = config.enable ? config.iterations : 1;
    for (const vexo::DataBlock& block : inputs) {
        // Blocks are copied as a pointer and a byte size; the buffers themselves stay
        // caller-owned.
        runConfig.inputs.push_back({block.data, block.size});
    }
    for (const vexo::DataBlock& block : outputs) {
        runConfig.outputs.push_back({block.data, block.size});
    }
    rqx::RunResult runResult;
    runResult.modelId = modelId;
    runResult.totalTime = 0;
    if (Runner().RqaRunModel(sessionId, runConfig, runResult) != vexo::RQX_OK) {
        // Closes the session and finalizes, so the caller must create a new session afterwards.
        RqxFinalizeOnLumera(sessionId);
        return vexo::RQX_FAILED;
    }
    if (config.enable) {
        // result and config are passed by value. A missing summary file gives RQX_SUMMARY_FAILED
        // and also tears the session down.
        int ret = WriteProfilingSummary(runResult, config);
        if (ret != vexo::RQX_OK) {
            RqxFinalizeOnLumera(sessionId);
            return ret;
        }
    }
    return vexo::RQX_OK;
}

int WriteProfilingSummary(rqx::RunResult result, vexo::ProfilingConfig config)
{
    char resolved[PATH_MAX] = {};
    // realpath resolves the whole path, so the summary file must already exist.
    if (realpath(config.summaryPath.c_str(), resolved) == nullptr || resolved[0] == '\0') {
        return vexo::RQX_SUMMARY_FAILED;
    }
    // WriteSummary reads only totalTimeUs from info; the other fields stay zero.
    ResultInfo info{};
    info.totalTimeUs = vexo::ToMicroseconds(result.totalTime);
    if (!vexo::WriteSummaryFile(resolved, std::move(result), info)) {
        return vexo::RQX_SUMMARY_FAILED;
    }
    return vexo::RQX_OK;
}

ResultInfo CreateSessionOnLumera(vexo::SessionConfig config)
{
    // Handed to the runner on every call; the returned id points into it.
    static std::string sessionText;
    ResultInfo result{};
    // Null text is rejected before any binding, so nothing is finalized on this path.
    if (config.ip.data == nullptr || config.port.data == nullptr) {
        RQX_REPORT("[ERROR][%s:%d] create session, %s is nullptr\n", config.ip.data == nullptr ? "ip" : "port");
        result.status = vexo::RQX_STATUS_RUNNER_FAILED;
        return result;
    }
    // The C strings are copied into std::string values for the runner's config map.
    if (Runner().RqaRunnerInit(vexo::RunnerConfig(config.ip.data, config.port.data)) != vexo::RQX_OK) {
        result.status = vexo::RQX_STATUS_RUNNER_FAILED;
        return result;
    }
    if (Runner().RqaCreateSession(rqx::SESSION_DEFAULT, sessionText) != vexo::RQX_OK) {
        return FinalizeWith(result, vexo::RQX_STATUS_RUNNER_FAILED);
    }
    result.sessionId = sessionText.c_str();
    return result;
}

ResultInfo CloseSessionOnLumera(const char* sessionId)
{
    ResultInfo result{};
    result.sessionId = sessionId;
    // A null id still finalizes the runner, with status RQX_STATUS_NULL_SESSION.
    if (sessionId == nullptr) {
        RQX_REPORT("[ERROR][%s:%d] close session, sessionId is nullptr\n");
        return FinalizeWith(result, vexo::RQX_STATUS_NULL_SESSION);
    }
    int ret = Runner().RqaCloseSession(sessionId);
    // The runner is finalized on both outcomes; status stays 0 only when the close succeeded.
    Runner().RqaFinalize();
    if (ret != vexo::RQX_OK) {
        result.status = vexo::RQX_STATUS_RUNNER_FAILED;
    }
    return result;
}

ResultInfo LoadModelOnLumera(vexo::CharData modelPath, const char* sessionId)
{
    ResultInfo result{};
    result.sessionId = sessionId;
    if (sessionId == nullptr) {
        RQX_REPORT("[ERROR][%s:%d] load mode, sessionId is nullptr\n");
        return FinalizeWith(result, vexo::RQX_STATUS_NULL_SESSION);
    }
    if (modelPath.data == nullptr) {
        RQX_REPORT("[ERROR][%s:%d] load model, model path is nullptr\n");
        return FinalizeWith(result, vexo::RQX_STATUS_RUNNER_FAILED);
    }
    uint32_t modelId = 0;
    if (Runner().RqaLoadModelFromFile(sessionId, modelPath.data, &modelId) != vexo::RQX_OK) {
        return FinalizeWith(result, vexo::RQX_STATUS_RUNNER_FAILED);
    }
    // modelId is reported only on success; on failure it stays 0 in the result.
    result.modelId = modelId;
    return result;
}

ResultInfo RunModelOnLumera(vexo::CharData summaryPath, uint32_t modelId, const char* sessionId, int32_t iterations,
                            vexo::DataCount counts, ...)
{
    ResultInfo result{};
    result.modelId = modelId;
    result.sessionId = sessionId;
    if (sessionId == nullptr) {
        RQX_REPORT("[ERROR][%s:%d] run mode, sessionId is nullptr\n");
        return FinalizeWith(result, vexo::RQX_STATUS_NULL_SESSION);
    }
    if (summaryPath.data == nullptr) {
        RQX_REPORT("[ERROR][%s:%d] run model, summary path is nullptr\n");
        return FinalizeWith(result, vexo::RQX_STATUS_RUNNER_FAILED);
    }

    rqx::RunConfig runConfig;
    runConfig.modelId = modelId;
    // Profiling is always on here, and iterations is passed through unchecked.
    runConfig.profiling = true;
    runConfig.iterations = iterations;
    va_list args;
    va_start(args, counts);
    // Inputs are read before outputs, in argument order. && stops before the outputs once an input
    // record is rejected, and va_end runs on both paths.
    bool described = vexo::ReadRecords(args, counts.inputNum, "input", runConfig.inputs) &&
                     vexo::ReadRecords(args, counts.outputNum, "output", runConfig.outputs);
    va_end(args);
    if (!described) {
        return FinalizeWith(result, vexo::RQX_STATUS_RUNNER_FAILED);
    }

    rqx::RunResult runResult;
    runResult.modelId = modelId;
    runResult.totalTime = 0;
    if (Runner().RqaRunModel(sessionId, runConfig, runResult) != vexo::RQX_OK) {
        return FinalizeWith(result, vexo::RQX_STATUS_RUNNER_FAILED);
    }
    // Set before the summary is written, because WriteSummary takes the total from this
    // ResultInfo.
    result.totalTimeUs = vexo::ToMicroseconds(runResult.totalTime);

    // Unlike the native set, this summary file may be new; only its directory must resolve.
    std::string path = vexo::ResolveFilePath(summaryPath.data);
    if (path.empty() || !vexo::WriteSummaryFile(path, std::move(runResult), result)) {
        return FinalizeWith(result, vexo::RQX_STATUS_SUMMARY_FAILED);
    }
    return result;
}
