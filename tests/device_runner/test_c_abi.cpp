// libvexo_rqx as deployed: the runner comes in as a needed library, the C set is called
// from C.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c_abi_road.h"
#include "stdout_capture.h"

namespace {

// Runs the whole C road once through RunCAbiRoad, a caller compiled as C, with the runner library
// already present as a needed dependency. The road is runner init, session create, model load, a
// profiled run and close. The runner appends each call it receives to the transcript file named by
// RQA_STANDIN_TRANSCRIPT, so the returned records, the output buffers, the summary CSV and that
// transcript are checked together.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CAbi, RoadFromC)
{
    // Mapped before any call: the loader brought it in as a needed library.
    void* runner = dlopen("librqa.so", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns null unless the library is already in the process, so this proves the
    // link-time dependency without loading it; dlclose only drops the reference this dlopen added.
    ASSERT_NE(runner, nullptr);
    dlclose(runner);

    std::string pattern = testing::TempDir() + "vexo_rqx_c_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The canonical form resolves any symlink in the temp directory, so the model path built here
    // matches the path text the runner records for LoadModelFromFile.
    std::string dir = std::filesystem::canonical(pattern).string();
    std::string model = dir + "/net.om";
    std::ofstream(model) << "model";
    std::string summary = dir + "/summary.csv";
    std::string transcript = dir + "/transcript.txt";
    // Set before the road and cleared right after it, so only the calls of this road reach the
    // transcript.
    setenv("RQA_STANDIN_TRANSCRIPT", transcript.c_str(), 1);

    std::vector<float> in0 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<uint16_t> in1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFF};
    std::vector<float> out0(10);
    std::vector<uint16_t> out1(10);
    CAbiRoad road{};
    CaptureStdout([&] {
        RunCAbiRoad(model.c_str(), summary.c_str(), in0.data(), out0.data(), in1.data(), out1.data(), &road);
        return 0;
    });
    unsetenv("RQA_STANDIN_TRANSCRIPT");

    EXPECT_EQ(road.create.status, 0);
    ASSERT_NE(road.create.sessionId, nullptr);
    EXPECT_STREQ(road.create.sessionId, "rqa-session-1");
    EXPECT_EQ(road.load.status, 0);
    EXPECT_EQ(road.load.modelId, 1u);
    EXPECT_EQ(road.load.sessionId, road.create.sessionId);
    EXPECT_EQ(road.run.status, 0);
    EXPECT_EQ(road.run.modelId, 1u);
    // With iterations=3 the total is 6 us, against 4 us for two iterations in the C++ set: 2 us
    // per iteration.
    EXPECT_EQ(road.run.totalTimeUs, 6.0f);
    EXPECT_EQ(road.close.status, 0);
    EXPECT_EQ(road.close.totalTimeUs, 0.0f);
    EXPECT_EQ(out0, in0);
    EXPECT_EQ(out1, in1);
    EXPECT_EQ(ReadFile(summary),
              "Op Name,Task Duration(us),Xcore Time(us),Total Time(us)\n"
              "conv1,4.5,3,6\n"
              "relu1,0.75,0.375\n");
    // The sizes 40,20 are the byte lengths of ten floats and ten 16-bit values.
    EXPECT_EQ(ReadFile(transcript),
              "RqaRunnerInit config_ip=10.1.2.3 config_port=8000 -> 0\n"
              "CreateSession type=1 in=\"\" out=\"rqa-session-1\" -> 0\n"
              "LoadModelFromFile session=\"rqa-session-1\" path=\"" + model + "\" model=1 -> 0\n"
              "RunModel session=\"rqa-session-1\" model=1 profiling=1 iterations=3 inputs=40,20 outputs=40,20 -> 0\n"
              "CloseSession session=\"rqa-session-1\" -> 0\n"
              "RqaFinalize -> 0\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
