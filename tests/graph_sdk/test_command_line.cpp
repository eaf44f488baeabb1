// The stand-in option registry: command-line syntax, flag storage and forced outcomes.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk_scratch.h"
#include "vexo_context.h"
#include "vexo_flags.h"
#include "vexo_log.h"
#include "vexo_utils.h"

namespace {

// Registered during static initialisation; these pointers are the storage the parser writes into,
// and they keep their values across tests, so each table row resets them first.
bool* const tBool = vexo::RegisterParamBool("t_bool", false, "a bool");
int32_t* const tInt = vexo::RegisterParamInt32("t_int", 3, "an int");
std::string* const tStr = vexo::RegisterParamString("t_str", "dflt", "a string");

int Parse(std::vector<std::string> args)
{
    // ParseCommandLine gets argv with a program name first, as main would; the pointers refer into
    // args, which outlives the call.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    return vexo::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, SyntaxTable)
{
    struct Case {
        std::vector<std::string> args;
        int result;
        bool b;
        int32_t i;
        const char* s;
    };
    // A value may come in the same argument after '=' or in the next argument, even one starting
    // with dashes. A bare bool flag sets true and the "no" prefix clears it. A later flag
    // overrides an earlier one, and only the first '=' splits, so "a=b" is a value. Ints must fit
    // in 32 bits, in plain decimal with nothing after. A lone "--" is accepted, but any argument
    // after it is still refused.
    const Case cases[] = {
        {{}, 0, false, 3, "dflt"},
        {{"--t_int=5", "-t_str=x", "--t_bool"}, 0, true, 5, "x"},
        {{"--t_int", "-7", "--t_str", "--not-a-flag"}, 0, false, -7, "--not-a-flag"},
        {{"--t_bool=true", "--not_bool"}, 0, false, 3, "dflt"},
        {{"--t_bool=yes", "--t_str=a=b", "--t_str="}, 0, true, 3, ""},
        {{"--t_int=-2147483648"}, 0, false, INT32_MIN, "dflt"},
        {{"--t_int=2147483647", "--"}, 0, false, INT32_MAX, "dflt"},
        {{"--t_int=2147483648"}, 1, false, 3, "dflt"},
        {{"--t_int="}, 1, false, 3, "dflt"},
        {{"--t_int=0x10"}, 1, false, 3, "dflt"},
        {{"--t_int=4 "}, 1, false, 3, "dflt"},
        {{"--t_bool=maybe"}, 1, false, 3, "dflt"},
        {{"--t_str"}, 1, false, 3, "dflt"},
        {{"--unknown=1"}, 1, false, 3, "dflt"},
        {{"--not_int"}, 1, false, 3, "dflt"},
        {{"stray"}, 1, false, 3, "dflt"},
        {{"--", "stray"}, 1, false, 3, "dflt"},
        {{"-"}, 1, false, 3, "dflt"},
        {{"--=1"}, 1, false, 3, "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        *tBool = false;
        *tInt = 3;
        *tStr = "dflt";
        EXPECT_EQ(Parse(c.args), c.result);
        // Flag values are compared only for accepted rows; a refused row makes no claim about what
        // a partial parse left in them.
        if (c.result == 0) {
            EXPECT_EQ(*tBool, c.b);
            EXPECT_EQ(*tInt, c.i);
            EXPECT_EQ(*tStr, c.s);
        }
    }
}

TEST(CommandLine, LookupsReturnTheRegisteredStorageOfTheRightTypeOnly)
{
    EXPECT_EQ(vexo::GetFlagBoolValue("t_bool"), tBool);
    EXPECT_EQ(vexo::GetFlagInt32Value("t_int"), tInt);
    EXPECT_EQ(vexo::GetFlagStingValue("t_str"), tStr);
    // Lookups match on type as well as name, so t_int asked for as a string gives null, as does a
    // name never registered.
    EXPECT_EQ(vexo::GetFlagStingValue("t_int"), nullptr);
    EXPECT_EQ(vexo::GetFlagBoolValue("absent"), nullptr);
    // registering a name again hands back the same storage, never a second flag
    EXPECT_EQ(vexo::RegisterParamInt32("t_int", 9, "again"), tInt);
    // Registering an existing name under a different type is refused with null instead of creating
    // a second flag.
    EXPECT_EQ(vexo::RegisterParamString("t_int", "", "other type"), nullptr);
}

TEST(Context, OutNodesTable)
{
    // Accepted text is empty or entries of name, colon and non-negative decimal index, separated
    // by semicolons with no empty entry, missing part, trailing space or overflowing index.
    const std::pair<const char*, int> cases[] = {
        {"", 0},       {"a:0", 0},     {"a:0;b:1", 0},  {"scope/x:0:1", 0}, {"a", 1},
        {":0", 1},     {"a:", 1},      {"a:x", 1},      {"a:0;", 1},        {";a:0", 1},
        {"a:-1", 1},   {"a:1 ", 1},    {"a:99999999999999999999", 1},
    };
    for (const auto& [text, result] : cases) {
        std::string copy = text;
        EXPECT_EQ(vexo::Context::GetInstance()->ParseOutNodes(copy), result) << text;
    }
    // The last colon splits name from index, so "scope/x:0:1" is node "scope/x:0" at output 1, and
    // entries keep their order.
    std::string nodes = "scope/x:0:1;y:2";
    ASSERT_EQ(vexo::Context::GetInstance()->ParseOutNodes(nodes), 0);
    const std::vector<std::pair<std::string, int>> expected = {{"scope/x:0", 1}, {"y", 2}};
    EXPECT_EQ(vexo::Context::GetInstance()->OutNodes(), expected);
}

TEST(Utils, PathChecksAndSplit)
{
    SdkScratch dir;
    const std::string file = dir.Write("f.bin", "x");
    EXPECT_EQ(vexo::CheckInputPathValid(file), 0);
    EXPECT_NE(vexo::CheckInputPathValid(dir.path()), 0);
    EXPECT_NE(vexo::CheckInputPathValid(dir.Path("absent")), 0);
    EXPECT_NE(vexo::CheckInputPathValid(""), 0);

    // An output path may be new or an existing file, but its parent must exist and it may be
    // neither a directory nor end in a slash.
    EXPECT_EQ(vexo::CheckOutputPathValid(dir.Path("new"), "--output"), 0);
    EXPECT_EQ(vexo::CheckOutputPathValid(file, "--output"), 0);  // replaced by the saver
    EXPECT_NE(vexo::CheckOutputPathValid(dir.path(), "--output"), 0);
    EXPECT_NE(vexo::CheckOutputPathValid(dir.path() + "/", "--output"), 0);
    EXPECT_NE(vexo::CheckOutputPathValid(dir.Path("no/such"), "--output"), 0);
    EXPECT_NE(vexo::CheckOutputPathValid("", "--output"), 0);

    std::vector<std::string> pieces = {"kept"};
    // Split appends to what the vector already holds and keeps empty pieces, both between
    // separators and after the last one.
    vexo::Utils::Split("a,,b,", pieces, ",");
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "a", "", "b", ""}));
}

TEST(Hooks, ForcedOutcomesAndTheTranscriptLine)
{
    SdkScratch dir;
    const std::string transcript = dir.Path("calls");
    setenv("VEXO_SDK_TRANSCRIPT", transcript.c_str(), 1);
    setenv("VEXO_SDK_FORCE", "vexo::VexoLog::Init=4,vexo::CheckInputPathValid=9", 1);
    // The forced value is returned in place of the real check. The transcript escapes tab,
    // backslash and newline in the argument, so each call stays one tab-separated line.
    EXPECT_EQ(vexo::CheckInputPathValid("tab\there\\\nnext"), 9);
    EXPECT_EQ(vexo::VexoLog::GetInstance()->Init("debug"), 4);
    unsetenv("VEXO_SDK_FORCE");
    unsetenv("VEXO_SDK_TRANSCRIPT");
    EXPECT_EQ(SdkScratch::Read(transcript),
              "vexo::CheckInputPathValid\ttab\\there\\\\\\nnext\t=> 9\n"
              "vexo::VexoLog::Init\tdebug\t=> 4\n");
}

TEST(Log, LevelsFilterWhatReachesStandardError)
{
    vexo::VexoLog* log = vexo::VexoLog::GetInstance();
    // Level names match case-sensitively: "Warning" is refused and the "warning" level stays in
    // force.
    ASSERT_EQ(log->Init("warning"), 0);
    EXPECT_NE(log->Init("Warning"), 0);  // rejected, the level stays
    testing::internal::CaptureStderr();
    vexo::VexoLog::LogOut("info", "VEXO", "[INFO]", "[%s:%d]hidden\n", "a.cpp", 1);
    vexo::VexoLog::LogOut("warning", "VEXO", "[WARNING]", "[%s:%d]shown %s\n", "a.cpp", 2, "%s");
    vexo::VexoLog::LogOut("error", "VEXO", "[ERROR]", "[%s:%d]also\n", "b.cpp", 3);
    // Info is dropped below the warning level; kept lines get the level tag and module prefixed,
    // and a "%s" passed as an argument is printed as text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARNING][VEXO][a.cpp:2]shown %s\n[ERROR][VEXO][b.cpp:3]also\n");
    // Restores the debug level so later tests in the process are not filtered.
    ASSERT_EQ(log->Init("debug"), 0);
}

}  // namespace
