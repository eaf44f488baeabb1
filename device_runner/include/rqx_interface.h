// Run-time binding to the device-runner library: one process-wide instance that opens
// the library by name, resolves its six entry points and wraps each with a 0/1 result.
#ifndef VEXO_RQX_INTERFACE_H
#define VEXO_RQX_INTERFACE_H

#include <cstdint>
#include <map>
#include <string>

#include "rqx_records.h"

namespace vexo {

class RqxInterface {
public:
    static RqxInterface* GetInstance();

    // Opens the library and resolves every entry anew, even when already bound.
    int InitRqxLib();
    // Unloads the library and forgets every entry, whatever the current state.
    void ReleaseRqxLib();

    // Binds on demand.
    int RqaRunnerInit(const std::map<std::string, std::string>& config);
    // Always unloads once the runner has been called, whatever it returned.
    int RqaFinalize();
    int RqaCreateSession(rqx::SessionType type, std::string& sessionId) const;
    int RqaCloseSession(const std::string& sessionId) const;
    int RqaRunModel(const std::string& sessionId, rqx::RunConfig& config, rqx::RunResult& result) const;
    int RqaLoadModelFromFile(const std::string& sessionId, const std::string& modelPath, uint32_t* modelId) const;

    RqxInterface(const RqxInterface&) = delete;
    RqxInterface& operator=(const RqxInterface&) = delete;

private:
    friend struct RqxInterfaceTestPeer;

    RqxInterface() = default;
    ~RqxInterface() = default;  // leaves the library mapped: exit-time order is not ours to choose

    bool loaded = false;  // true only once all six entries were found
    void* handle = nullptr;
    std::string libName = "librqa.so";
    std::string runnerInitName = "RqaRunnerInit";
    std::string finalizeName = "RqaFinalize";
    std::string createSessionName = "CreateSession";
    std::string closeSessionName = "CloseSession";
    std::string runModelName = "RunModel";
    std::string loadModelName = "LoadModelFromFile";
    rqx::RunnerInitFunc runnerInitFunc = nullptr;
    rqx::FinalizeFunc finalizeFunc = nullptr;
    rqx::CreateSessionFunc createSessionFunc = nullptr;
    rqx::CloseSessionFunc closeSessionFunc = nullptr;
    rqx::RunModelFunc runModelFunc = nullptr;
    rqx::LoadModelFunc loadModelFunc = nullptr;
};

}  // namespace vexo

#endif  // VEXO_RQX_INTERFACE_H
