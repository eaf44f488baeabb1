// The C set called from C++ (the C-compiled caller is in c_abi_road.c): statuses, the
// session text, the variable-argument records and the summary it writes.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner_fixture.h"
#include "vexo_rqx.h"

namespace {

// Tests the C-callable set from C++ through the RunnerTest fixture: CreateSessionOnLumera,
// LoadModelOnLumera, RunModelOnLumera and CloseSessionOnLumera. The fixture methods Create, Load,
// Run and Close each wrap one call in Quietly and return its ResultInfo, so tests chain them:
// Create yields the sessionId pointer that Load, Run and Close take, and Load yields the modelId
// that Run takes. Outcomes are checked against the status codes, the runner's transcript (Calls,
// Steps), the summary CSV, the printed report lines and whether the runner library is still
// mapped. Text fills the first CharData member with a marker value so that a read of it would
// show.
vexo::CharData Text(const char* text)
{
    return {0xDEADBEEFu, text};  // the reserved half is never read
}

// True only when the captured output holds the given text as a report from vexo_rqx.cpp, so a line
// printed by some other file does not satisfy a check.
bool IsLine(const std::string& out, const std::string& text)
{
    return IsReport(out, "vexo_rqx.cpp", text);
}

class CSet : public RunnerTest {
protected:
    std::vector<float> in0 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<uint16_t> in1 = {0x3c00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600, 0x4700, 0x4800, 0x4880, 0x4900};
    std::vector<int32_t> in2 = {-1, 0, 1};
    // Outputs are sized like their inputs; a successful run copies each input into the matching
    // output, which FullRoad checks by equality.
    std::vector<float> out0 = std::vector<float>(10);
    std::vector<uint16_t> out1 = std::vector<uint16_t>(10);
    std::vector<int32_t> out2 = std::vector<int32_t>(3);

    vexo::ResultInfo Create()
    {
        vexo::ResultInfo r{};
        // The two CharData values are the ip and the port, in that order; the transcript shows
        // them as config_ip and config_port.
        Quietly([&] { r = CreateSessionOnLumera({Text("10.1.2.3"), Text("8000")}); });
        return r;
    }

    vexo::ResultInfo Load(const char* session)
    {
        std::string model = MakeFile("net.om");
        vexo::ResultInfo r{};
        Quietly([&] { r = LoadModelOnLumera(Text(model.c_str()), session); });
        return r;
    }

    vexo::ResultInfo Run(const char* summary, uint32_t model, const char* session)
    {
        vexo::ResultInfo r{};
        Quietly([&] {
            // After the iteration count 2 come the record counts {3, 3}, three inputs then three
            // outputs, and then one VoidData per record as element count, data and dtype. Byte
            // lengths follow the dtype: 10 floats give 40, 10 float16 give 20, and 3 int32 give
            // 12.
            r = RunModelOnLumera(Text(summary), model, session, 2, {3, 3}, vexo::VoidData{10, in0.data(), "float"},
                                 vexo::VoidData{10, in1.data(), "float16"}, vexo::VoidData{3, in2.data(), "int32"},
                                 vexo::VoidData{10, out0.data(), "float"}, vexo::VoidData{10, out1.data(), "float16"},
                                 vexo::VoidData{3, out2.data(), "int32"});
        });
        return r;
    }

    vexo::ResultInfo Close(const char* session)
    {
        vexo::ResultInfo r{};
        Quietly([&] { r = CloseSessionOnLumera(session); });
        return r;
    }
};

TEST_F(CSet, FullRoad)
{
    vexo::ResultInfo created = Create();
    EXPECT_EQ(created.status, 0);
    ASSERT_NE(created.sessionId, nullptr);
    EXPECT_STREQ(created.sessionId, "rqa-session-1");
    EXPECT_EQ(created.modelId, 0u);
    EXPECT_EQ(created.totalTimeUs, 0.0f);

    vexo::ResultInfo loaded = Load(created.sessionId);
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(loaded.modelId, 1u);
    EXPECT_EQ(loaded.sessionId, created.sessionId);

    std::string summary = Path("summary.csv");  // need not exist
    vexo::ResultInfo ran = Run(summary.c_str(), loaded.modelId, created.sessionId);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.modelId, 1u);
    // Two iterations at 2000 ns each give 4 us. The same doubling gives conv1 3/2 us and relu1
    // 0.5/0.25 us in the rows below, and only the first row carries the total.
    EXPECT_EQ(ran.totalTimeUs, 4.0f);
    EXPECT_EQ(out0, in0);
    EXPECT_EQ(out1, in1);
    EXPECT_EQ(out2, in2);
    EXPECT_EQ(ReadFile(summary),
              "Op Name,Task Duration(us),Xcore Time(us),Total Time(us)\n"
              "conv1,3,2,4\n"
              "relu1,0.5,0.25\n");
    EXPECT_TRUE(RunnerMapped());  // a run leaves the session open

    // Close also finalizes: the transcript ends with CloseSession then RqaFinalize, and the
    // library is no longer mapped afterwards.
    vexo::ResultInfo closed = Close(created.sessionId);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "RqaRunnerInit config_ip=10.1.2.3 config_port=8000 -> 0",
                           "CreateSession type=1 in=\"\" out=\"rqa-session-1\" -> 0",
                           "LoadModelFromFile session=\"rqa-session-1\" path=\"" + Path("net.om") + "\" model=1 -> 0",
                           "RunModel session=\"rqa-session-1\" model=1 profiling=1 iterations=2 inputs=40,20,12 "
                           "outputs=40,20,12 -> 0",
                           "CloseSession session=\"rqa-session-1\" -> 0",
                           "RqaFinalize -> 0",
                       }));
    EXPECT_FALSE(RunnerMapped());
}

TEST_F(CSet, SessionTextIsReused)
{
    const char* first = Create().sessionId;
    ASSERT_NE(first, nullptr);
    // Each Create begins with its own RqaRunnerInit, so index 3 is the second CreateSession. Index
    // 0 is the first init, 1 the first create and 2 the second init.
    vexo::ResultInfo second = Create();
    ASSERT_NE(second.sessionId, nullptr);
    EXPECT_STREQ(second.sessionId, "rqa-session-2");
    // The runner is handed the text that still holds the first id.
    EXPECT_EQ(Calls().at(3), "CreateSession type=1 in=\"rqa-session-1\" out=\"rqa-session-2\" -> 0");
}

// A runner step forced to return 7 turns into status 102, and the chain stops there. Once init has
// succeeded, any failure still calls RqaFinalize. A failing RqaFinalize is not passed on: every
// status stays 0.
TEST_F(CSet, EachRunnerFailureIs102)
{
    struct Case {
        const char* failing;
        std::vector<int> statuses;  // create, load, run, close; stops at the first failure
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"RqaRunnerInit", {102}, {"RqaRunnerInit -> 7"}},
        {"CreateSession", {102}, {"RqaRunnerInit -> 0", "CreateSession -> 7", "RqaFinalize -> 0"}},
        {"LoadModelFromFile",
         {0, 102},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 7", "RqaFinalize -> 0"}},
        {"RunModel",
         {0, 0, 102},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 0", "RunModel -> 7", "RqaFinalize -> 0"}},
        {"CloseSession",
         {0, 0, 0, 102},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 0", "RunModel -> 0", "CloseSession -> 7",
          "RqaFinalize -> 0"}},
        {"RqaFinalize",
         {0, 0, 0, 0},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 0", "RunModel -> 0", "CloseSession -> 0",
          "RqaFinalize -> 7"}},
    };
    std::string summary = Path("summary.csv");
    for (const Case& c : cases) {
        // Removing the transcript per case leaves Steps with only this case's calls.
        std::filesystem::remove(Transcript());
        // The name=7 setting makes that one runner function return 7, as the " -> 7" step shows.
        Force(std::string(c.failing) + "=7");
        std::vector<int> statuses;
        vexo::ResultInfo r = Create();
        statuses.push_back(r.status);
        if (r.status == 0) {
            const char* session = r.sessionId;
            r = Load(session);
            statuses.push_back(r.status);
            if (r.status == 0) {
                r = Run(summary.c_str(), r.modelId, session);
                statuses.push_back(r.status);
                if (r.status == 0) {
                    statuses.push_back(Close(session).status);
                }
            }
        }
        EXPECT_EQ(statuses, c.statuses) << c.failing;
        EXPECT_EQ(Steps(), c.steps) << c.failing;
        // The other fields stay as they were before the failure.
        if (statuses.size() == 1) {
            EXPECT_EQ(r.sessionId, nullptr);
        } else if (statuses.size() == 2) {
            EXPECT_EQ(r.modelId, 0u);
        } else if (statuses.size() == 3) {
            EXPECT_EQ(r.totalTimeUs, 0.0f);
        }
        // Releases the library after each case, whether or not the failure unloaded it, so the
        // next case starts from a fresh init.
        Quietly([] { vexo::RqxInterface::GetInstance()->ReleaseRqxLib(); });
    }
}

// Each call with a null session returns 100 and prints its line. The runner sees only RqaFinalize,
// so the session opened by Create is finalized without CloseSession.
TEST_F(CSet, NullSessionIdIs100AndFinalizes)
{
    struct Case {
        const char* line;
        std::function<vexo::ResultInfo()> call;
    };
    const Case cases[] = {
        {"close session, sessionId is nullptr", [] { return CloseSessionOnLumera(nullptr); }},
        {"load mode, sessionId is nullptr", [] { return LoadModelOnLumera(Text("net.om"), nullptr); }},
        {"run mode, sessionId is nullptr",
         [] { return RunModelOnLumera(Text("summary.csv"), 1, nullptr, 1, {0, 0}); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Create().status, 0);
        std::filesystem::remove(Transcript());
        auto [r, out] = CaptureStdout(c.call);
        EXPECT_EQ(r.status, 100) << c.line;
        EXPECT_EQ(r.sessionId, nullptr);
        EXPECT_TRUE(IsLine(out, c.line)) << out;
        EXPECT_EQ(Steps(), std::vector<std::string>{"RqaFinalize -> 0"});
    }
}

// Each bad argument yields 102 and a printed line before the runner sees the call, and no summary
// file is created.
TEST_F(CSet, RejectsBadArgumentsBeforeTheRunner)
{
    std::string summary = Path("summary.csv");
    float buf[4] = {};
    struct Case {
        const char* line;
        std::function<vexo::ResultInfo(const char* session)> call;
    };
    const Case cases[] = {
        {"create session, ip is nullptr",
         [](const char*) { return CreateSessionOnLumera({Text(nullptr), Text("8000")}); }},
        {"create session, port is nullptr",
         [](const char*) { return CreateSessionOnLumera({Text("10.1.2.3"), Text(nullptr)}); }},
        {"load model, model path is nullptr", [](const char* s) { return LoadModelOnLumera(Text(nullptr), s); }},
        {"run model, summary path is nullptr",
         [&](const char* s) {
             return RunModelOnLumera(Text(nullptr), 1, s, 1, {1, 0}, vexo::VoidData{4, buf, "float"});
         }},
        {"run model, dtype of input 1 is nullptr",
         [&](const char* s) {
             return RunModelOnLumera(Text(summary.c_str()), 1, s, 1, {2, 0}, vexo::VoidData{4, buf, "float"},
                                     vexo::VoidData{4, buf, nullptr});
         }},
        // Before, such a record silently repeated the previous descriptor.
        {"run model, dtype \"Float\" of output 0 is not float, int32 or float16",
         [&](const char* s) {
             return RunModelOnLumera(Text(summary.c_str()), 1, s, 1, {1, 1}, vexo::VoidData{4, buf, "float"},
                                     vexo::VoidData{4, buf, "Float"});
         }},
        {"run model, dtype \"bfloat16\" of input 0 is not float, int32 or float16",
         [&](const char* s) {
             return RunModelOnLumera(Text(summary.c_str()), 1, s, 1, {1, 0}, vexo::VoidData{4, buf, "bfloat16"});
         }},
    };
    for (const Case& c : cases) {
        vexo::ResultInfo session = Create();
        ASSERT_EQ(session.status, 0);
        std::filesystem::remove(Transcript());
        auto [r, out] = CaptureStdout([&] { return c.call(session.sessionId); });
        EXPECT_EQ(r.status, 102) << c.line;
        EXPECT_TRUE(IsLine(out, c.line)) << out;
        // The runner saw nothing but, past session creation, its finalize.
        std::vector<std::string> steps = Steps();
        EXPECT_TRUE(steps.empty() || steps == std::vector<std::string>{"RqaFinalize -> 0"}) << c.line;
        // Only the create cases leave the transcript empty, because they fail before runner init.
        // The other cases have a live runner from Create, and the failure finalizes it.
        EXPECT_EQ(steps.empty(), std::string(c.line).rfind("create", 0) == 0) << c.line;
        EXPECT_FALSE(std::filesystem::exists(summary));
        Quietly([] { vexo::RqxInterface::GetInstance()->ReleaseRqxLib(); });
    }
}

TEST_F(CSet, OutputsAreReadWithoutInputs)
{
    vexo::ResultInfo session = Create();
    vexo::ResultInfo model = Load(session.sessionId);
    std::string summary = Path("summary.csv");
    vexo::ResultInfo r{};
    Quietly([&] {
        // Counts {0, 2} mean no input records, so both VoidData are read as outputs and the
        // transcript shows an empty inputs= list.
        r = RunModelOnLumera(Text(summary.c_str()), model.modelId, session.sessionId, 1, {0, 2},
                             vexo::VoidData{10, out0.data(), "float"}, vexo::VoidData{10, out1.data(), "float16"});
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Calls().back(),
              "RunModel session=\"rqa-session-1\" model=1 profiling=1 iterations=1 inputs= outputs=40,20 -> 0");
}

TEST_F(CSet, SummaryPaths)
{
    vexo::ResultInfo session = Create();
    uint32_t model = Load(session.sessionId).modelId;

    // Without a slash the file lands in the working directory.
    std::filesystem::path cwd = std::filesystem::current_path();
    // A relative summary is written against the working directory. The directory is switched to
    // dir_ only around the run and restored before the checks.
    std::filesystem::current_path(dir_);
    vexo::ResultInfo r = Run("plain.csv", model, session.sessionId);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::exists(Path("plain.csv")));

    // Through a directory that resolves.
    std::filesystem::create_directory(Path("sub"));
    // The dot segments resolve only because sub exists.
    r = Run((dir_ + "/sub/../sub/deep.csv").c_str(), model, session.sessionId);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::exists(Path("sub/deep.csv")));

    // A summary that cannot be written after a good run: 101 with the time kept, and the
    // runner finalized. /dev/full accepts the open and fails the write.
    for (std::string bad : {Path("missing/summary.csv"), std::string("/dev/full")}) {
        // Skipped where the system has no /dev/full.
        if (bad == "/dev/full" && !std::filesystem::exists(bad)) {
            continue;
        }
        // The previous bad summary finalized and unloaded the runner, so a new session and model
        // are needed before the next run.
        if (!RunnerMapped()) {
            session = Create();
            model = Load(session.sessionId).modelId;
        }
        std::filesystem::remove(Transcript());
        r = Run(bad.c_str(), model, session.sessionId);
        EXPECT_EQ(r.status, 101) << bad;
        EXPECT_EQ(r.totalTimeUs, 4.0f) << bad;
        EXPECT_EQ(Steps(), (std::vector<std::string>{"RunModel -> 0", "RqaFinalize -> 0"})) << bad;
        EXPECT_FALSE(RunnerMapped());
    }
}

}  // namespace
