// Exported functions of libvexo_rqx: run compiled models through the device-runner
// library and write a per-operator profiling summary.
//
// Two sets. The native set takes standard-library types by reference and returns an int
// (0 success, 1 binding or runner failure, 2 summary not written); it must be called from
// code built with the pre-C++11 std::string (see rqx_records.h). The C set takes text
// pointers and small records by value and returns vexo::ResultInfo by value.
//
// A session lives from a successful create to a close. Every failure after the runner's
// init finalizes the runner, which unloads the library: the next call must create a
// session again.
#ifndef VEXO_RQX_H
#define VEXO_RQX_H

#include <cstdint>
#include <string>
#include <vector>

#include "rqx_records.h"

#define VEXO_RQX_API __attribute__((visibility("default")))

namespace vexo {

// Statuses of ResultInfo.
constexpr int32_t RQX_STATUS_NULL_SESSION = 100;    // the session id pointer is null
constexpr int32_t RQX_STATUS_SUMMARY_FAILED = 101;  // the summary file cannot be written
constexpr int32_t RQX_STATUS_RUNNER_FAILED = 102;   // binding or runner failure, or a rejected argument

struct ProfilingConfig {
    bool enable = false;
    std::string summaryPath;  // must name an existing file
    int32_t iterations = 1;
};

struct DataBlock {
    void* data;     // caller-owned
    uint64_t size;  // bytes
};

// Records of the C set; their layout is what foreign callers declare.
struct ResultInfo {
    float totalTimeUs;
    int32_t status;
    uint32_t modelId;
    const char* sessionId;
};

struct VoidData {
    uint32_t count;     // elements
    void* data;         // caller-owned
    const char* dtype;  // "float", "int32" or "float16"
};

struct CharData {
    uint64_t reserved;  // not read
    const char* data;   // NUL-terminated
};

struct SessionConfig {
    CharData ip;
    CharData port;
};

struct DataCount {
    uint32_t inputNum;
    uint32_t outputNum;
};

static_assert(sizeof(DataBlock) == 16 && offsetof(DataBlock, size) == 8, "DataBlock layout");
static_assert(sizeof(ResultInfo) == 24 && offsetof(ResultInfo, status) == 4 && offsetof(ResultInfo, modelId) == 8 &&
                  offsetof(ResultInfo, sessionId) == 16,
              "ResultInfo layout");
static_assert(sizeof(VoidData) == 24 && offsetof(VoidData, data) == 8 && offsetof(VoidData, dtype) == 16,
              "VoidData layout");
static_assert(sizeof(CharData) == 16 && offsetof(CharData, data) == 8, "CharData layout");
static_assert(sizeof(SessionConfig) == 32 && offsetof(SessionConfig, port) == 16, "SessionConfig layout");
static_assert(sizeof(DataCount) == 8 && offsetof(DataCount, outputNum) == 4, "DataCount layout");

// Create and close a session without calling the runner's init.
VEXO_RQX_API int RqxCreateSession(std::string& sessionId);
VEXO_RQX_API int RqxCloseSession(const std::string& sessionId);

}  // namespace vexo

extern "C" {

// Native set.
VEXO_RQX_API int RqxInitializeOnLumera(const std::string& ip, const std::string& port, std::string& sessionId);
VEXO_RQX_API int RqxFinalizeOnLumera(const std::string& sessionId);
VEXO_RQX_API int RqxLoadModelOnLumera(const std::string& modelPath, const std::string& sessionId, uint32_t* modelId);
// Profiling on: the summary goes to config.summaryPath, which must already exist.
VEXO_RQX_API int RqxRunModelOnLumera(const vexo::ProfilingConfig& config, uint32_t modelId,
                                     const std::string& sessionId, const std::vector<vexo::DataBlock>& inputs,
                                     const std::vector<vexo::DataBlock>& outputs);
VEXO_RQX_API int WriteProfilingSummary(rqx::RunResult result, vexo::ProfilingConfig config);

// C set. The session id returned by CreateSessionOnLumera stays valid until its next call.
VEXO_RQX_API vexo::ResultInfo CreateSessionOnLumera(vexo::SessionConfig config);
VEXO_RQX_API vexo::ResultInfo CloseSessionOnLumera(const char* sessionId);
VEXO_RQX_API vexo::ResultInfo LoadModelOnLumera(vexo::CharData modelPath, const char* sessionId);
// Followed by counts.inputNum then counts.outputNum vexo::VoidData records by value. The
// summary file is created or truncated; its directory must exist.
VEXO_RQX_API vexo::ResultInfo RunModelOnLumera(vexo::CharData summaryPath, uint32_t modelId, const char* sessionId,
                                               int32_t iterations, vexo::DataCount counts, ...);

}  // extern "C"

#endif  // VEXO_RQX_H
