// The four option maps, read in-process: the global and build maps reach no outside call.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "option_utils.h"
#include "vexo_flags.h"
#include "xrl_run.h"

namespace {

using Options = std::map<std::string, std::string>;

// Converts both keys and values to plain strings, so EXPECT_EQ can compare against a literal map
// and print both maps when they differ.
Options Plain(const vexo::OptionUtils::GraphOptions& options)
{
    Options plain;
    for (const auto& [key, value] : options) {
        plain[key.GetString()] = value.GetString();
    }
    return plain;
}

// Flags are process-wide, so this is the one in-process run of Initialize.
TEST(OptionMaps, ATypicalCommandLineFillsEachMapWithItsKeysOnly)
{
    xrl_test::ScratchDir dir;
    // The files really exist, so the input path checks made while options are initialized can
    // succeed.
    const std::string data = dir.Write("a.bin", std::string(48, '\0'));
    const std::string data2 = dir.Write("b.bin", std::string(48, '\0'));
    const std::string model = dir.Write("m.pb", "\x0a\x00");
    std::vector<std::string> args = {"vexo_xrl", "--framework=3", "--model=" + model,
                                     "--calibration_data=" + data + "," + data2,
                                     "--calibration_shape=a:1,12;b:12", "--soc_version=ZenitE",
                                     "--output=" + dir.path() + "/deploy", "--out_nodes=out:0;out:1",
                                     "--input_fp16_nodes=a;b", "--log=error"};
    // argv points into the strings held by args, so args must stay alive and unchanged while the
    // flags are parsed.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // Flags must be parsed before Initialize reads them into the four maps.
    ASSERT_EQ(vexo::InitGFlag(static_cast<int>(argv.size()), argv.data()), 0);
    ASSERT_EQ(vexo::OptionUtils::GetInstance()->Initialize(), 0);
    const vexo::OptionUtils& options = *vexo::OptionUtils::GetInstance();

    // No --input_format was given. For framework 3, the default NHWC is stored in the flag itself.
    EXPECT_EQ(*vexo::flagsInputFormat, "NHWC");  // the default is written back into the flag
    // Only the soc version is global. It shows up again in the calibration map, but in neither the
    // parse map nor the build map.
    EXPECT_EQ(Plain(options.GetGlobalOptions()), (Options{{"gk.socVersion", "ZenitE"}}));
    EXPECT_EQ(Plain(options.GetParseOptions()), (Options{{"gk.INPUT_NODES_SET_FP16", "a;b"},
                                                         {"gk.outputNodeName", "out:0;out:1"},
                                                         {"input_shape", "a:1,12;b:12"},
                                                         {"output", dir.path() + "/deploy"}}));
    // Compared with the parse map, the build map drops output and adds input_format and log.
    EXPECT_EQ(Plain(options.GetBuildOptions()), (Options{{"gk.INPUT_NODES_SET_FP16", "a;b"},
                                                         {"gk.outputNodeName", "out:0;out:1"},
                                                         {"input_format", "NHWC"},
                                                         {"input_shape", "a:1,12;b:12"},
                                                         {"log", "error"}}));
    // The calibration map is the build map plus the soc version and the calibration data. The data
    // stays one comma-separated string under inputDataDir.
    EXPECT_EQ(Plain(options.GetXrlCaliOptions()), (Options{{"gk.INPUT_NODES_SET_FP16", "a;b"},
                                                           {"gk.outputNodeName", "out:0;out:1"},
                                                           {"gk.socVersion", "ZenitE"},
                                                           {"inputDataDir", data + "," + data2},
                                                           {"input_format", "NHWC"},
                                                           {"input_shape", "a:1,12;b:12"},
                                                           {"log", "error"}}));
}

TEST(OptionMaps, CheckFrameWorkValidTable)
{
    struct Case {
        int framework;
        const char* weight;
        int result;
    };
    // Only framework 0 needs a weight, and it need not exist as a file. Frameworks 3 and 5 accept
    // a weight or none. Every other value, including the -1 default, gives 74000.
    const Case cases[] = {{0, "w.caffemodel", 0}, {0, "", 74000}, {3, "", 0}, {3, "w", 0}, {5, "w", 0},
                          {-1, "", 74000},        {1, "w", 74000}, {2, "", 74000}, {4, "", 74000}, {6, "", 74000}};
    for (const Case& c : cases) {
        // The streamed framework and weight name the failing row.
        EXPECT_EQ(vexo::CheckFrameWorkValid(c.framework, c.weight), c.result) << c.framework << " " << c.weight;
    }
}

}  // namespace
