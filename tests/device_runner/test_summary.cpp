// The profiling summary: its format, both writers and the helpers of the C run path.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runner_fixture.h"
#include "vexo_rqx.h"
#include "vexo_rqx_internal.h"

namespace {

// Checks the profiling summary CSV written by two writers: WriteSummary, which writes to a stream,
// and WriteProfilingSummary, which writes to an existing file. Also checked are ResolveFilePath,
// the byte lengths from ParserData and the defaults of the runner's records. Result builds a
// RunResult from task and core time maps in nanoseconds plus a total. Every summary starts with
// kHeader and has one row per paired entry. Format runs each case through both writers and
// requires identical text: the stream writer takes its total from ResultInfo.totalTimeUs, the file
// writer from the result.
const char* const kHeader = "Op Name,Task Duration(us),Xcore Time(us),Total Time(us)\n";

using Times = std::map<std::string, uint64_t>;

rqx::RunResult Result(Times task, Times core, uint64_t total)
{
    rqx::RunResult r;
    r.totalTime = total;
    r.taskDuration = std::move(task);
    r.coreTime = std::move(core);
    return r;
}

class Summary : public RunnerTest {};

TEST_F(Summary, Format)
{
    struct Case {
        const char* what;
        rqx::RunResult result;
        float totalUs;
        std::string rows;
    };
    // An empty map on either side leaves only the header. For "3 task, 2 core": a pairs with x and
    // gives 1500 ns as 1.5 and 500 ns as 0.5, with the total 1.5 on that first row only. b pairs
    // with y and gives 2 and 0.007, and c has no partner and is dropped. For "formats":
    // 1234567000000 ns is 1234567000 us, printed as 1.23457e+09; 123456789 ns becomes 123457;
    // 999999 ns becomes 999.999.
    const Case cases[] = {
        {"no task entries", Result({}, {{"a", 1}}, 1500), 1.5f, ""},
        {"no core entries", Result({{"a", 1}}, {}, 1500), 1.5f, ""},
        // Paired by position: the core names are never written, the longer map is cut.
        {"3 task, 2 core", Result({{"a", 1500}, {"b", 2000}, {"c", 3000}}, {{"x", 500}, {"y", 7}}, 1500), 1.5f,
         "a,1.5,0.5,1.5\nb,2,0.007\n"},
        // float, then at most six significant digits.
        {"formats",
         Result({{"big", 1234567000000}, {"mid", 123456789}, {"tiny", 1}}, {{"k", 0}, {"l", 10}, {"m", 999999}}, 0),
         0.0f, "big,1.23457e+09,0,0\nmid,123457,0.01\ntiny,0.001,999.999\n"},
    };
    for (const Case& c : cases) {
        std::string path = Path("summary.csv");
        vexo::ResultInfo info{};
        info.totalTimeUs = c.totalUs;
        {
            std::ofstream out(path);
            vexo::WriteSummary(c.result, info, out);
        }
        EXPECT_EQ(ReadFile(path), kHeader + c.rows) << c.what;

        // The native writer derives the total from the result itself.
        MakeFile("native.csv", "previous contents that must go\n");
        // The file writer returns 0 and replaces the earlier contents.
        EXPECT_EQ(WriteProfilingSummary(c.result, {true, Path("native.csv"), 1}), 0) << c.what;
        EXPECT_EQ(ReadFile(Path("native.csv")), ReadFile(path)) << c.what;
    }
}

TEST_F(Summary, NativeWriterNeedsAWritableExistingFile)
{
    MakeFile("x.csv");
    // Each path returns 2: a missing file, a missing directory, a directory and a full device. The
    // missing file is not created.
    for (std::string path : {Path("absent.csv"), Path("no/dir/x.csv"), dir_, std::string("/dev/full")}) {
        EXPECT_EQ(WriteProfilingSummary(Result({{"a", 1}}, {{"a", 1}}, 1), {true, path, 1}), 2) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("absent.csv")));
    // Relative paths and dot segments resolve.
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // The path fails while sub is absent, since each directory part must exist to resolve.
    int ret = WriteProfilingSummary(Result({}, {}, 0), {true, "./sub/../x.csv", 1});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ret, 2);  // sub/ does not exist
    std::filesystem::create_directory(Path("sub"));
    std::filesystem::current_path(dir_);
    ret = WriteProfilingSummary(Result({}, {}, 0), {true, "./sub/../x.csv", 1});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ret, 0);
    // Empty maps give the header and nothing else.
    EXPECT_EQ(ReadFile(Path("x.csv")), kHeader);
}

TEST_F(Summary, ResolveFilePath)
{
    std::filesystem::create_directory(Path("sub"));
    struct Case {
        std::string in;
        std::string out;
    };
    // A name without a slash and the empty string come back unchanged. Otherwise the directory
    // part is canonicalized, collapsing the double slash and "..", and an unresolvable directory
    // gives "".
    const Case cases[] = {
        {"summary.csv", "summary.csv"},
        {"", ""},
        {dir_ + "/sub/../sub//s.csv", dir_ + "/sub/s.csv"},
        {dir_ + "/absent/s.csv", ""},
        // The directory part of "/s.csv" is empty and does not resolve.
        {"/s.csv", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vexo::ResolveFilePath(c.in), c.out) << c.in;
    }
}

TEST(ParserData, LengthInBytes)
{
    int data = 0;
    struct Case {
        const char* dtype;
        uint32_t count;
        uint64_t length;
    };
    // Length is count times 4 for float and int32 and times 2 for float16. 0xFFFFFFFF floats give
    // 0x3FFFFFFFC bytes, so the product is taken in 64 bits without wrapping. A dtype that is
    // unknown, differs in case, is empty or is null gives 0.
    const Case cases[] = {
        {"float", 10, 40}, {"int32", 10, 40}, {"float16", 10, 20}, {"float", 0xFFFFFFFFu, 0x3FFFFFFFCull},
        {"Float", 10, 0},  {"", 10, 0},       {nullptr, 10, 0},
    };
    for (const Case& c : cases) {
        // The starting length 99 shows the length is always overwritten. The data pointer is set
        // even when the dtype is rejected.
        rqx::DataBuf buf{nullptr, 99};
        vexo::ParserData({c.count, &data, c.dtype}, buf);
        EXPECT_EQ(buf.data, &data);
        EXPECT_EQ(buf.length, c.length) << (c.dtype ? c.dtype : "null");
    }
}

TEST(Records, Defaults)
{
    rqx::RunConfig config;
    EXPECT_EQ(config.modelId, 0u);
    EXPECT_TRUE(config.inputs.empty() && config.outputs.empty());
    EXPECT_TRUE(config.profiling);
    EXPECT_EQ(config.iterations, 1);
    EXPECT_EQ(config.reserved64, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(config.reservedText1.empty() && config.reservedText2.empty());
    EXPECT_EQ(config.reserved32, 0);
    rqx::RunResult result;
    EXPECT_EQ(result.modelId, 0u);
    EXPECT_EQ(result.totalTime, 0u);
    EXPECT_EQ(result.reserved, 0u);
    result.taskDuration["a"] = 1;
    // The copy owns its own maps: changing the copy leaves the original's value at 1.
    rqx::RunResult copy = result;
    copy.taskDuration["a"] = 2;
    EXPECT_EQ(result.taskDuration.at("a"), 1u);
}

}  // namespace
