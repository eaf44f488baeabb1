// The run-time binding to the runner library. Suites MissingLibrary and MissingEntry run
// with LD_LIBRARY_PATH pointing at no runner and at a runner without "RunModel"; the others
// with the full stand-in.
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rqx_interface.h"
#include "runner_fixture.h"

// Opens of the runner by the binding, counted in front of the dynamic loader; the
// fixture's RTLD_NOLOAD probes do not count.
int g_runnerOpens = 0;

// Replaces dlopen for the whole process. Every call is forwarded to the next dlopen in lookup
// order, and opens of librqa.so are counted only when they lack RTLD_NOLOAD.
extern "C" void* dlopen(const char* file, int mode) noexcept
{
    using Open = void* (*)(const char*, int);
    // The real dlopen is looked up once, on the first call.
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strcmp(file, "librqa.so") == 0 && (mode & RTLD_NOLOAD) == 0) {
        ++g_runnerOpens;
    }
    return real(file, mode);
}

namespace {

using vexo::RqxInterface;
using vexo::RqxInterfaceTestPeer;

RqxInterface& Rqx()
{
    return *RqxInterface::GetInstance();
}

// std::map keeps its keys sorted, so the runner sees config_ip before config_port, as the
// transcript lines show.
const std::map<std::string, std::string> kConfig = {{"config_ip", "127.0.0.1"}, {"config_port", "22118"}};

bool IsLine(const std::string& out, const std::string& text)
{
    return IsReport(out, "rqx_interface.cpp", text);
}

class Binding : public RunnerTest {};

// SetUp released the binding, so each wrapper must return 1 and print its name with "has not been
// init". It must also leave the loader and the runner untouched.
TEST_F(Binding, WrappersRefuseBeforeInit)
{
    g_runnerOpens = 0;
    std::string id = "s";
    rqx::RunConfig config;
    rqx::RunResult result;
    uint32_t model = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"rqa finalize", [] { return Rqx().RqaFinalize(); }},
        {"rqa create session", [&] { return Rqx().RqaCreateSession(rqx::SESSION_DEFAULT, id); }},
        {"rqa close session", [&] { return Rqx().RqaCloseSession(id); }},
        {"rqa run model", [&] { return Rqx().RqaRunModel(id, config, result); }},
        {"rqa load model", [&] { return Rqx().RqaLoadModelFromFile(id, "m", &model); }},
    };
    for (const Case& c : cases) {
        // CaptureStdout returns the callable's result paired with what it printed.
        auto [ret, out] = CaptureStdout(c.call);
        EXPECT_EQ(ret, 1) << c.what;
        EXPECT_TRUE(IsLine(out, std::string(c.what) + ": vexo rqx lib has not been init")) << out;
    }
    EXPECT_EQ(g_runnerOpens, 0);  // no loader call on these paths
    EXPECT_FALSE(RunnerMapped());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Binding, InitBindsOnDemandAndOnlyOnce)
{
    g_runnerOpens = 0;
    // The first init opens the library and resolves all six entries.
    EXPECT_EQ(Rqx().RqaRunnerInit(kConfig), 0);
    void* first = RqxInterfaceTestPeer::Handle();
    EXPECT_TRUE(RqxInterfaceTestPeer::Loaded());
    EXPECT_EQ(RqxInterfaceTestPeer::Entries(), std::vector<bool>(6, true));
    // A second init keeps the same handle and calls the runner's init again.
    EXPECT_EQ(Rqx().RqaRunnerInit(kConfig), 0);
    EXPECT_EQ(RqxInterfaceTestPeer::Handle(), first);
    EXPECT_EQ(g_runnerOpens, 1);  // the second init calls the runner, not the loader
    // A direct bind always opens anew.
    ASSERT_EQ(Rqx().InitRqxLib(), 0);
    EXPECT_EQ(g_runnerOpens, 2);
    // Both lines come from RqaRunnerInit; the direct bind does not call the runner.
    EXPECT_EQ(Calls(), (std::vector<std::string>(2, "RqaRunnerInit config_ip=127.0.0.1 config_port=22118 -> 0")));
}

TEST_F(Binding, ReleaseAfterRebindingUnloads)
{
    // Three opens in total, yet the single release below must unmap the library, so rebinding
    // cannot leave extra references held.
    ASSERT_EQ(Rqx().RqaRunnerInit(kConfig), 0);
    ASSERT_EQ(Rqx().InitRqxLib(), 0);
    ASSERT_EQ(Rqx().InitRqxLib(), 0);
    EXPECT_TRUE(RunnerMapped());
    Rqx().ReleaseRqxLib();
    EXPECT_FALSE(RunnerMapped());
    EXPECT_FALSE(RqxInterfaceTestPeer::Loaded());
    EXPECT_EQ(RqxInterfaceTestPeer::Entries(), std::vector<bool>(6, false));
}

TEST_F(Binding, RebindingKeepsTheRunnerState)
{
    std::string id;
    ASSERT_EQ(Rqx().RqaRunnerInit(kConfig), 0);
    ASSERT_EQ(Rqx().RqaCreateSession(rqx::SESSION_DEFAULT, id), 0);
    // The session must still close after the rebind, which is only possible if the library stayed
    // mapped.
    ASSERT_EQ(Rqx().InitRqxLib(), 0);
    // The stand-in forgets its sessions when unmapped; a rebind must not unmap it.
    EXPECT_EQ(Rqx().RqaCloseSession(id), 0);
}

TEST_F(Binding, FinalizeUnloadsWhateverTheRunnerSays)
{
    // The empty entry clears any forced result, so the first pass finalizes successfully.
    for (const char* forced : {"", "RqaFinalize=-2"}) {
        Force(forced);
        ASSERT_EQ(Rqx().RqaRunnerInit(kConfig), 0);
        auto [ret, out] = CaptureStdout([] { return Rqx().RqaFinalize(); });
        bool failing = forced[0] != '\0';
        EXPECT_EQ(ret, failing ? 1 : 0);
        // The runner's code is printed as unsigned.
        EXPECT_TRUE(failing ? IsLine(out, "rqa finalize execute failed, ret = 4294967294") : out.empty()) << out;
        // On both passes the library is unmapped and the binding reset.
        EXPECT_FALSE(RunnerMapped());
        EXPECT_FALSE(RqxInterfaceTestPeer::Loaded());
        EXPECT_EQ(RqxInterfaceTestPeer::Handle(), nullptr);
    }
}

TEST_F(Binding, RunnerErrorsBecomeOne)
{
    std::string id;
    ASSERT_EQ(Rqx().RqaRunnerInit(kConfig), 0);
    ASSERT_EQ(Rqx().RqaCreateSession(rqx::SESSION_DEFAULT, id), 0);
    rqx::RunConfig config;
    rqx::RunResult result;
    uint32_t model = 0;
    struct Case {
        const char* entry;
        const char* line;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"RqaRunnerInit", "rqa init execute failed, ret = 9", [] { return Rqx().RqaRunnerInit(kConfig); }},
        {"CreateSession", "rqa create session execute failed, ret = 9",
         [&] { return Rqx().RqaCreateSession(rqx::SESSION_DEFAULT, id); }},
        {"CloseSession", "rqa close session execute failed, ret = 9", [&] { return Rqx().RqaCloseSession(id); }},
        {"RunModel", "rqa run model execute failed, ret = 9", [&] { return Rqx().RqaRunModel(id, config, result); }},
        {"LoadModelFromFile", "rqa load model from file failed, ret = 9",
         [&] { return Rqx().RqaLoadModelFromFile(id, "m", &model); }},
    };
    for (const Case& c : cases) {
        // Each Force replaces the whole variable, so only one entry fails at a time.
        Force(std::string(c.entry) + "=9");
        auto [ret, out] = CaptureStdout(c.call);
        EXPECT_EQ(ret, 1) << c.entry;
        EXPECT_TRUE(IsLine(out, c.line)) << out;
        // The transcript shows the runner really returned 9, and the binding stays loaded
        // afterwards.
        EXPECT_EQ(Steps().back(), std::string(c.entry) + " -> 9");
        EXPECT_TRUE(RqxInterfaceTestPeer::Loaded());
    }
}

TEST_F(Binding, WrappersPassArgumentsThrough)
{
    std::string id;
    std::string model = MakeFile("net.om");
    uint32_t modelId = 0;
    ASSERT_EQ(Rqx().RqaRunnerInit(kConfig), 0);
    ASSERT_EQ(Rqx().RqaCreateSession(rqx::SESSION_DEFAULT, id), 0);
    // A fresh runner numbers sessions and models from 1.
    EXPECT_EQ(id, "rqa-session-1");
    ASSERT_EQ(Rqx().RqaLoadModelFromFile(id, model, &modelId), 0);
    EXPECT_EQ(modelId, 1u);

    float in[4] = {1, 2, 3, 4};
    float out[4] = {};
    rqx::RunConfig config;
    config.modelId = modelId;
    config.iterations = 2;
    // Each buffer is a pointer and a byte size: 4 floats make 16 bytes.
    config.inputs = {{in, sizeof in}};
    config.outputs = {{out, sizeof out}};
    rqx::RunResult result;
    ASSERT_EQ(Rqx().RqaRunModel(id, config, result), 0);
    EXPECT_EQ(result.totalTime, 4000u);
    EXPECT_EQ(result.taskDuration, (std::map<std::string, uint64_t>{{"conv1", 3000}, {"relu1", 500}}));
    // The runner copies the inputs to the outputs.
    EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(in, in + 4));
    EXPECT_EQ(Calls().at(3), "RunModel session=\"rqa-session-1\" model=1 profiling=1 iterations=2 inputs=16 "
                             "outputs=16 -> 0");
}

class MissingLibrary : public RunnerTest {};

TEST_F(MissingLibrary, InitFailsAndStaysUnbound)
{
    // Two attempts show that a failed open leaves no handle behind and can be tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [ret, out] = CaptureStdout([] { return Rqx().RqaRunnerInit(kConfig); });
        EXPECT_EQ(ret, 1);
        EXPECT_TRUE(IsLine(out, "dlopen rqx lib path failed")) << out;
        EXPECT_FALSE(RqxInterfaceTestPeer::Loaded());
        EXPECT_EQ(RqxInterfaceTestPeer::Handle(), nullptr);
    }
    // A direct bind fails the same way and resolves no entries.
    auto [ret, out] = CaptureStdout([] { return Rqx().InitRqxLib(); });
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(RqxInterfaceTestPeer::Entries(), std::vector<bool>(6, false));
}

class MissingEntry : public RunnerTest {};

// With RunModel missing, the entries before it stay resolved and LoadModel after it stays null.
// The handle is kept, but the binding is not marked loaded.
TEST_F(MissingEntry, KeepsWhatWasFoundAndTriesAgain)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [ret, out] = CaptureStdout([] { return Rqx().RqaRunnerInit(kConfig); });
        EXPECT_EQ(ret, 1);
        EXPECT_TRUE(IsLine(out, "dlsym rqx lib func RunModel failed")) << out;
        EXPECT_FALSE(RqxInterfaceTestPeer::Loaded());
        EXPECT_NE(RqxInterfaceTestPeer::Handle(), nullptr);
        EXPECT_EQ(RqxInterfaceTestPeer::Entries(), (std::vector<bool>{true, true, true, true, false, false}));
        EXPECT_TRUE(RunnerMapped());
    }
    std::string id;
    // The binding refuses because it is not loaded, so the runner is never called.
    auto [ret, out] = CaptureStdout([&] { return Rqx().RqaCreateSession(rqx::SESSION_DEFAULT, id); });
    EXPECT_EQ(ret, 1);
    EXPECT_TRUE(Calls().empty());  // the runner's init was never called
    // Two failed binds, one reference: a release unmaps the library.
    Rqx().ReleaseRqxLib();
    EXPECT_FALSE(RunnerMapped());
}

}  // namespace
