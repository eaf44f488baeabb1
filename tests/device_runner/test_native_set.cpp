// The native set: sessions, loads and runs through the stand-in runner, checked against
// the runner's transcript.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner_fixture.h"
#include "vexo_rqx.h"

namespace {

// Tests the native C++ set (init, load, run, finalize and the bare session calls) through the
// RunnerTest fixture, checked against the runner's transcript. Road chains the four steps over one
// session string and one model id and stops at the first non-zero result, so the length of its
// result vector shows where it stopped. Data travels as DataBlock pointer and byte-length pairs.
// The results seen here are 0, 1 and 2, not the C set's 100-range statuses.
class NativeSet : public RunnerTest {
protected:
    // Inputs: 10 floats and 4 int16 pairs; outputs of the same sizes.
    std::vector<float> in0 = {0.5f, 1, 2, 3, 4, 5, 6, 7, 8, -9};
    std::vector<int32_t> in1 = {7, -7, 70, -70};
    std::vector<float> out0 = std::vector<float>(10);
    std::vector<int32_t> out1 = std::vector<int32_t>(4);

    // The byte lengths are 40 for ten 4-byte floats and 16 for four int32 values, and they appear
    // in the transcript as inputs=40,16.
    std::vector<vexo::DataBlock> Inputs() { return {{in0.data(), 40}, {in1.data(), 16}}; }
    std::vector<vexo::DataBlock> Outputs() { return {{out0.data(), 40}, {out1.data(), 16}}; }

    // Init, load, run, finalize, stopping at the first failure; the four results.
    std::vector<int> Road(const vexo::ProfilingConfig& profiling)
    {
        std::vector<int> results;
        std::string session;
        uint32_t model = 0;
        std::string modelPath = MakeFile("net.om");
        Quietly([&] {
            // Init fills session with the id the runner created, which the later steps pass back.
            results.push_back(RqxInitializeOnLumera("10.1.2.3", "8000", session));
            if (results.back() != 0) {
                return;
            }
            results.push_back(RqxLoadModelOnLumera(modelPath, session, &model));
            if (results.back() != 0) {
                return;
            }
            results.push_back(RqxRunModelOnLumera(profiling, model, session, Inputs(), Outputs()));
            if (results.back() != 0) {
                return;
            }
            // Finalize closes the session and then finalizes the runner, as the CloseSession and
            // RqaFinalize transcript lines show.
            results.push_back(RqxFinalizeOnLumera(session));
        });
        return results;
    }
};

TEST_F(NativeSet, FullRoad)
{
    // The fields are enabled, summary path and iterations. The file already exists with stale
    // text, which the writer replaces.
    vexo::ProfilingConfig profiling{true, MakeFile("summary.csv", "stale contents\n"), 3};
    EXPECT_EQ(Road(profiling), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "RqaRunnerInit config_ip=10.1.2.3 config_port=8000 -> 0",
                           "CreateSession type=1 in=\"\" out=\"rqa-session-1\" -> 0",
                           "LoadModelFromFile session=\"rqa-session-1\" path=\"" + Path("net.om") + "\" model=1 -> 0",
                           "RunModel session=\"rqa-session-1\" model=1 profiling=1 iterations=3 inputs=40,16 "
                           "outputs=40,16 -> 0",
                           "CloseSession session=\"rqa-session-1\" -> 0",
                           "RqaFinalize -> 0",
                       }));
    EXPECT_EQ(out0, in0);
    EXPECT_EQ(out1, in1);
    // Three iterations of the stand-in's profile: 4500/3000 ns and 750/375 ns, 6000 ns in all.
    EXPECT_EQ(ReadFile(profiling.summaryPath),
              "Op Name,Task Duration(us),Xcore Time(us),Total Time(us)\n"
              "conv1,4.5,3,6\n"
              "relu1,0.75,0.375\n");
    // A complete road leaves the runner unloaded.
    EXPECT_FALSE(RunnerMapped());
}

TEST_F(NativeSet, ProfilingOffRunsOnceAndWritesNothing)
{
    // With profiling off, the run uses one iteration rather than 5 and no summary file is created.
    vexo::ProfilingConfig profiling{false, Path("absent.csv"), 5};
    EXPECT_EQ(Road(profiling), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(Calls().at(3),
              "RunModel session=\"rqa-session-1\" model=1 profiling=0 iterations=1 inputs=40,16 outputs=40,16 -> 0");
    EXPECT_FALSE(std::filesystem::exists(profiling.summaryPath));
}

TEST_F(NativeSet, SummaryFileMustExist)
{
    vexo::ProfilingConfig profiling{true, Path("absent.csv"), 1};
    // The runner's RunModel succeeds, but the missing summary makes the run return 2 and the road
    // stops. The run still closes the session and finalizes the runner itself.
    EXPECT_EQ(Road(profiling), (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(Steps(), (std::vector<std::string>{"RqaRunnerInit -> 0", "CreateSession -> 0",
                                                 "LoadModelFromFile -> 0", "RunModel -> 0", "CloseSession -> 0",
                                                 "RqaFinalize -> 0"}));
    EXPECT_FALSE(std::filesystem::exists(profiling.summaryPath));
    EXPECT_FALSE(RunnerMapped());
}

TEST_F(NativeSet, EachRunnerFailure)
{
    struct Case {
        const char* failing;
        std::vector<int> results;
        std::vector<std::string> steps;
    };
    // Every runner failure becomes 1. Unlike the C set, a failing RunModel closes the session
    // before finalizing.
    const Case cases[] = {
        {"RqaRunnerInit", {1}, {"RqaRunnerInit -> 7"}},
        {"CreateSession", {1}, {"RqaRunnerInit -> 0", "CreateSession -> 7", "RqaFinalize -> 0"}},
        {"LoadModelFromFile",
         {0, 1},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 7", "RqaFinalize -> 0"}},
        {"RunModel",
         {0, 0, 1},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 0", "RunModel -> 7", "CloseSession -> 0",
          "RqaFinalize -> 0"}},
        {"CloseSession",
         {0, 0, 0, 1},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 0", "RunModel -> 0", "CloseSession -> 7",
          "RqaFinalize -> 0"}},
        // The finalize result is not passed on.
        {"RqaFinalize",
         {0, 0, 0, 0},
         {"RqaRunnerInit -> 0", "CreateSession -> 0", "LoadModelFromFile -> 0", "RunModel -> 0", "CloseSession -> 0",
          "RqaFinalize -> 7"}},
    };
    vexo::ProfilingConfig profiling{true, MakeFile("summary.csv"), 1};
    for (const Case& c : cases) {
        std::filesystem::remove(Transcript());
        Force(std::string(c.failing) + "=7");
        EXPECT_EQ(Road(profiling), c.results) << c.failing;
        EXPECT_EQ(Steps(), c.steps) << c.failing;
        // Every failure after the runner's init unloads it.
        EXPECT_EQ(RunnerMapped(), c.steps.back().rfind("RqaFinalize", 0) != 0) << c.failing;
        // Releases the library so the next case starts from init, whether or not the failure
        // unloaded it.
        Quietly([] { vexo::RqxInterface::GetInstance()->ReleaseRqxLib(); });
    }
}

// The bare session calls work without RqxInitializeOnLumera, and a successful close does not
// finalize. A forced failure returns 1, calls RqaFinalize and unloads the library.
TEST_F(NativeSet, SessionsWithoutRunnerInit)
{
    std::string session;
    EXPECT_EQ(vexo::RqxCreateSession(session), 0);
    EXPECT_EQ(session, "rqa-session-1");
    EXPECT_EQ(vexo::RqxCloseSession(session), 0);
    EXPECT_EQ(Steps(), (std::vector<std::string>{"CreateSession -> 0", "CloseSession -> 0"}));
    EXPECT_TRUE(RunnerMapped());  // closing leaves the runner loaded

    struct Case {
        const char* failing;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"CreateSession", [&] { return vexo::RqxCreateSession(session); }},
        {"CloseSession", [&] { return vexo::RqxCloseSession(session); }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(Transcript());
        Force(std::string(c.failing) + "=7");
        int ret = 0;
        Quietly([&] { ret = c.call(); });
        EXPECT_EQ(ret, 1) << c.failing;
        EXPECT_EQ(Steps(), (std::vector<std::string>{std::string(c.failing) + " -> 7", "RqaFinalize -> 0"}));
        EXPECT_FALSE(RunnerMapped());
    }
}

}  // namespace
