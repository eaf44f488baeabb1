// Records and entry-point signatures shared with the device-runner library.
// Both sides pass these by reference, so their layout is the calling interface: it
// assumes the pre-C++11 std::string (one pointer), which every user of this header
// must be built with (-D_GLIBCXX_USE_CXX11_ABI=0).
#ifndef VEXO_RQX_RECORDS_H
#define VEXO_RQX_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

static_assert(sizeof(std::string) == 8,
              "the device-runner records need the pre-C++11 std::string; build with -D_GLIBCXX_USE_CXX11_ABI=0");

namespace rqx {

// Crosses the interface as a 32-bit integer; this library only ever asks for 1.
enum SessionType : int32_t {
    SESSION_DEFAULT = 1,
};

struct DataBuf {
    void* data = nullptr;  // caller-owned
    uint64_t length = 0;   // bytes
};

struct RunConfig {
    uint32_t modelId = 0;
    std::vector<DataBuf> inputs;
    std::vector<DataBuf> outputs;
    bool profiling = true;
    int32_t iterations = 1;
    uint64_t reserved64 = std::numeric_limits<uint64_t>::max();
    std::string reservedText1;
    std::string reservedText2;
    int32_t reserved32 = 0;
};

struct RunResult {
    uint32_t modelId = 0;
    uint64_t totalTime = 0;                          // nanoseconds
    std::map<std::string, uint64_t> taskDuration;    // operator name -> nanoseconds
    std::map<std::string, uint64_t> coreTime;        // operator name -> nanoseconds
    uint64_t reserved = 0;
};

// The six entry points, as the runner exports them under these names with C linkage.
using RunnerInitFunc = int (*)(const std::map<std::string, std::string>& config);
using FinalizeFunc = int (*)();
using CreateSessionFunc = int (*)(SessionType type, std::string& sessionId);
using CloseSessionFunc = int (*)(const std::string& sessionId);
using RunModelFunc = int (*)(const std::string& sessionId, RunConfig& config, RunResult& result);
using LoadModelFunc = int (*)(const std::string& sessionId, const std::string& modelPath, uint32_t* modelId);

// The layout both sides rely on. offsetof is exact here even though the records
// hold library types that are not standard-layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(SessionType) == 4, "SessionType is a 32-bit integer");
static_assert(sizeof(DataBuf) == 16 && offsetof(DataBuf, data) == 0 && offsetof(DataBuf, length) == 8,
              "DataBuf layout");
static_assert(sizeof(RunConfig) == 96, "RunConfig size");
static_assert(offsetof(RunConfig, modelId) == 0 && offsetof(RunConfig, inputs) == 8 &&
                  offsetof(RunConfig, outputs) == 32 && offsetof(RunConfig, profiling) == 56 &&
                  offsetof(RunConfig, iterations) == 60 && offsetof(RunConfig, reserved64) == 64 &&
                  offsetof(RunConfig, reservedText1) == 72 && offsetof(RunConfig, reservedText2) == 80 &&
                  offsetof(RunConfig, reserved32) == 88,
              "RunConfig layout");
static_assert(sizeof(RunResult) == 120, "RunResult size");
static_assert(offsetof(RunResult, modelId) == 0 && offsetof(RunResult, totalTime) == 8 &&
                  offsetof(RunResult, taskDuration) == 16 && offsetof(RunResult, coreTime) == 64 &&
                  offsetof(RunResult, reserved) == 112,
              "RunResult layout");
#pragma GCC diagnostic pop

}  // namespace rqx

#endif  // VEXO_RQX_RECORDS_H
