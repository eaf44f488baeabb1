/*
 * Implements the process-wide binding on top of dlopen and dlsym. InitRqxLib maps the library and
 * fills the six entry pointers, setting loaded only when all of them resolve. Every forwarding
 * method refuses to run unless loaded is set, calls its entry and folds any nonzero runner code
 * into 1. RqaRunnerInit is the only call that binds on its own, and RqaFinalize is the only
 * forwarding call that unbinds, through ReleaseRqxLib.
 */
#include "rqx_interface.h"

#include <dlfcn.h>

#include "rqx_report.h"

namespace vexo {
namespace {

template <typename Func>
bool Resolve(void* handle, const std::string& name, Func& entry)
{
    // On failure entry is left null. The format's leading %s:%d take the file and line that the
    // macro inserts, and the next %s takes the name.
    entry = reinterpret_cast<Func>(dlsym(handle, name.c_str()));
    if (entry == nullptr) {
        RQX_REPORT("[ERROR][%s:%d] dlsym rqx lib func %s failed\n", name.c_str());
        return false;
    }
    return true;
}

}  // namespace

RqxInterface* RqxInterface::GetInstance()
{
    // A function-local static, built on first use with thread-safe initialization; its destructor,
    // run at exit, leaves the library mapped.
    static RqxInterface instance;
    return &instance;
}

int RqxInterface::InitRqxLib()
{
    // Open before letting go of an earlier handle: the reference count then never drops
    // to zero in between, so a rebind keeps the runner (and its sessions) mapped, and
    // the one handle we keep is the only reference we hold.
    void* opened = dlopen(libName.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle != nullptr) {
        dlclose(handle);
    }
    // handle now holds only the new reference, or null when the open failed.
    handle = opened;
    if (handle == nullptr) {
        // Entries of the handle just closed may point into an unmapped library.
        ReleaseRqxLib();
        RQX_REPORT("[ERROR][%s:%d] dlopen rqx lib path failed\n");
        return 1;
    }
    // On a missing entry the handle and the entries found so far stay as they are.
    if (!Resolve(handle, runnerInitName, runnerInitFunc) || !Resolve(handle, finalizeName, finalizeFunc) ||
        !Resolve(handle, createSessionName, createSessionFunc) ||
        !Resolve(handle, closeSessionName, closeSessionFunc) || !Resolve(handle, runModelName, runModelFunc) ||
        !Resolve(handle, loadModelName, loadModelFunc)) {
        return 1;
    }
    loaded = true;
    return 0;
}

void RqxInterface::ReleaseRqxLib()
{
    // A second call finds handle null and only resets the entries and the flag again.
    if (handle != nullptr) {
        dlclose(handle);
        handle = nullptr;
    }
    runnerInitFunc = nullptr;
    finalizeFunc = nullptr;
    createSessionFunc = nullptr;
    closeSessionFunc = nullptr;
    runModelFunc = nullptr;
    loadModelFunc = nullptr;
    loaded = false;
}

int RqxInterface::RqaRunnerInit(const std::map<std::string, std::string>& config)
{
    // A failed bind returns 1 before the runner is touched; a successful one stays bound for the
    // calls that follow.
    if (!loaded) {
        int ret = InitRqxLib();
        if (ret != 0) {
            return ret;
        }
    }
    int ret = runnerInitFunc(config);
    if (ret != 0) {
        // The runner's code is printed as unsigned, so a negative code shows as a large number;
        // callers only ever see 1.
        RQX_REPORT("[ERROR][%s:%d] rqa init execute failed, ret = %u\n", static_cast<unsigned>(ret));
        return 1;
    }
    return 0;
}

int RqxInterface::RqaFinalize()
{
    if (!loaded) {
        RQX_REPORT("[ERROR][%s:%d] rqa finalize: vexo rqx lib has not been init\n");
        return 1;
    }
    // The library is released whether finalize succeeded or not, so any later call must bind
    // again.
    int ret = finalizeFunc();
    ReleaseRqxLib();
    if (ret != 0) {
        RQX_REPORT("[ERROR][%s:%d] rqa finalize execute failed, ret = %u\n", static_cast<unsigned>(ret));
        return 1;
    }
    return 0;
}

int RqxInterface::RqaCreateSession(rqx::SessionType type, std::string& sessionId) const
{
    // The remaining four calls share this shape: no binding on demand, and any nonzero runner code
    // becomes 1.
    if (!loaded) {
        RQX_REPORT("[ERROR][%s:%d] rqa create session: vexo rqx lib has not been init\n");
        return 1;
    }
    int ret = createSessionFunc(type, sessionId);
    if (ret != 0) {
        RQX_REPORT("[ERROR][%s:%d] rqa create session execute failed, ret = %u\n", static_cast<unsigned>(ret));
        return 1;
    }
    return 0;
}

int RqxInterface::RqaCloseSession(const std::string& sessionId) const
{
    if (!loaded) {
        RQX_REPORT("[ERROR][%s:%d] rqa close session: vexo rqx lib has not been init\n");
        return 1;
    }
    int ret = closeSessionFunc(sessionId);
    if (ret != 0) {
        RQX_REPORT("[ERROR][%s:%d] rqa close session execute failed, ret = %u\n", static_cast<unsigned>(ret));
        return 1;
    }
    return 0;
}

int RqxInterface::RqaRunModel(const std::string& sessionId, rqx::RunConfig& config, rqx::RunResult& result) const
{
    if (!loaded) {
        RQX_REPORT("[ERROR][%s:%d] rqa run model: vexo rqx lib has not been init\n");
        return 1;
    }
    int ret = runModelFunc(sessionId, config, result);
    if (ret != 0) {
        RQX_REPORT("[ERROR][%s:%d] rqa run model execute failed, ret = %u\n", static_cast<unsigned>(ret));
        return 1;
    }
    return 0;
}

int RqxInterface::RqaLoadModelFromFile(const std::string& sessionId, const std::string& modelPath,
                                       uint32_t* modelId) const
{
    if (!loaded) {
        RQX_REPORT("[ERROR][%s:%d] rqa load model: vexo rqx lib has not been init\n");
        return 1;
    }
    int ret = loadModelFunc(sessionId, modelPath, modelId);
    if (ret != 0) {
        RQX_REPORT("[ERROR][%s:%d] rqa load model from file failed, ret = %u\n", static_cast<unsigned>(ret));
        return 1;
    }
    return 0;
}

}  // namespace vexo
