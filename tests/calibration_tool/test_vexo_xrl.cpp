// vexo_xrl run as a process: exit code, standard output and the outside calls it made.
#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "xrl_run.h"

namespace {

using xrl_test::RunXrl;
using xrl_test::ScratchDir;
using xrl_test::TinyModel;
using xrl_test::XrlRun;

// Validation failures print nothing on standard output. Failures after validation print only
// kStart, and a saved model adds kSuccess.
const char kStart[] = "vexo_xrl start working now, please wait for a moment.\n";
const char kSuccess[] = "vexo_xrl generate deploy kvr success.\n";
// Args drops any flag whose value equals kOmit, so a case can remove a flag that its base list
// sets.
const char kOmit[] = "\x01omit";

// Ordered flag list; {dir} and {models} are replaced when the command line is built.
using Flags = std::vector<std::pair<std::string, std::string>>;

// Replaces each {dir} with the scratch directory and each {models} with the prepared model
// directory. The search resumes after the inserted value, so a value that contains a mark is not
// expanded again.
std::string Expand(std::string text, const ScratchDir& dir)
{
    const std::pair<std::string, std::string> marks[] = {{"{dir}", dir.path()},
                                                         {"{models}", VEXO_TINY_MODELS_DIR}};
    for (const auto& [mark, value] : marks) {
        for (size_t pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + value.size())) {
            text.replace(pos, mark.size(), value);
        }
    }
    return text;
}

std::vector<std::string> Expand(std::vector<std::string> texts, const ScratchDir& dir)
{
    for (std::string& text : texts) {
        text = Expand(text, dir);
    }
    return texts;
}

// An override replaces the base value in place, keeping the base order, or is appended when the
// name is new. For example, kTensorFlow with {{"framework", kOmit}, {"input_format", "XYZ"}} gives
// every base flag except framework, then --input_format=XYZ. Only values are expanded, never
// names.
std::vector<std::string> Args(const Flags& base, const Flags& overrides, const ScratchDir& dir)
{
    Flags flags = base;
    for (const auto& [name, value] : overrides) {
        bool replaced = false;
        for (auto& flag : flags) {
            if (flag.first == name) {
                flag.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            flags.emplace_back(name, value);
        }
    }
    std::vector<std::string> args;
    for (const auto& [name, value] : flags) {
        if (value != kOmit) {
            args.push_back("--" + name + "=" + Expand(value, dir));
        }
    }
    return args;
}

// Each base list is a full command line that succeeds in the whole-run tests. All three shapes
// hold twelve elements and share the same calibration.bin.
const Flags kTensorFlow = {{"framework", "3"},
                           {"model", "{models}/tiny.pb"},
                           {"calibration_shape", "input:1,2,2,3"},
                           {"calibration_data", "{models}/calibration.bin"},
                           {"soc_version", "ZenitD"},
                           {"output", "{dir}/out/tiny"}};
const Flags kCaffe = {{"framework", "0"},
                      {"model", "{models}/tiny.prototxt"},
                      {"weight", "{models}/tiny.caffemodel"},
                      {"calibration_shape", "input:1,3,2,2"},
                      {"calibration_data", "{models}/calibration.bin"},
                      {"soc_version", "ZenitD"},
                      {"output", "{dir}/out/tiny"}};
const Flags kOnnx = {{"framework", "5"},
                     {"model", "{models}/tiny.onnx"},
                     {"calibration_shape", "input:1,3,2,2"},
                     {"calibration_data", "{models}/calibration.bin"},
                     {"soc_version", "ZenitE"},
                     {"output", "{dir}/out/tiny"}};

// Filter for the outside checks whose presence and order the validation tests compare.
const std::vector<std::string> kValidationCalls = {"vexo::Context::ParseOutNodes", "vexo::CheckOutputPathValid",
                                                   "vexo::CheckInputPathValid"};

// Erases the first six characters unconditionally, so every name passed must begin with vexo::, as
// each one in kValidationCalls does.
std::vector<std::string> Strip(std::vector<std::string> calls)
{
    for (std::string& call : calls) {
        call.erase(0, 6);  // "vexo::"
    }
    return calls;
}

class XrlTest : public ::testing::Test {
protected:
    // The base output is {dir}/out/tiny, and CheckOutputPathValid requires that path's parent
    // directory to exist.
    void SetUp() override { ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0700), 0); }

    // env lists extra environment variables handed to RunXrl, such as VEXO_SDK_FORCE.
    XrlRun Run(const Flags& base, const Flags& overrides = {},
               const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        return RunXrl(dir, Args(base, overrides, dir), env);
    }

    // The path may contain {dir} or {models}; both are expanded before stat.
    bool Exists(const std::string& path) const
    {
        struct stat info {};
        return stat(Expand(path, dir).c_str(), &info) == 0;
    }

    // Each test gets its own scratch directory, but the cases looped inside one test share it.
    ScratchDir dir;
};

// These are main's two closing lines after option validation fails. Every validation case expects
// them last.
const std::vector<std::string> kOptionUtilsFailed = {"error|main.cpp|Failed to init option utils.",
                                                     "error|main.cpp|Failed to init vexo_xrl."};

std::vector<std::string> Then(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// --- help and the command line ------------------------------------------------------------

TEST_F(XrlTest, HelpExitsAtOnceWithoutValidatingAndShowsTheUsageOnStandardError)
{
    // The usage text is compared byte for byte with a golden file. The guard stops a missing
    // golden from matching an empty error output.
    const std::string golden = xrl_test::ReadFile(std::string(VEXO_XRL_TEST_DIR) + "/usage.golden");
    ASSERT_FALSE(golden.empty());
    // Help wins even over an invalid framework and log level. A single-dash -h=true or an empty
    // --output changes nothing.
    const std::vector<std::vector<std::string>> cases = {
        {"--h"}, {"--help"}, {"--h", "--framework=1", "--log=nonsense"}, {"-h=true", "--output="}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const XrlRun run = RunXrl(dir, args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, golden);
        // The log is set up once at debug level before the flags are read. A help run never sets
        // it up again from --log.
        EXPECT_EQ(run.CallsOf({"vexo::VexoLog::Init"}), std::vector<std::string>{"vexo::VexoLog::Init(debug) => 0"});
        EXPECT_EQ(run.Events(), std::vector<std::string>{});
        // Nothing is validated: neither the out-nodes check nor either path check is made.
        EXPECT_EQ(run.CallsOf(kValidationCalls), std::vector<std::string>{});
        // the usage text reaches the registry before the command line does
        const auto order = run.CallsOf({"vexo::SetUsageMessage", "vexo::ParseCommandLine"});
        // Each call appears exactly once, the usage message first. rfind(prefix, 0) == 0 tests
        // whether a line starts with prefix.
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[0].rfind("vexo::SetUsageMessage(", 0), 0u);
        // The first argument of SetUsageMessage is the whole usage text.
        EXPECT_EQ(run.First("vexo::SetUsageMessage")->args.at(0), golden);
    }
}

TEST_F(XrlTest, FlagsAreRegisteredInOrderWithTheirDefaultsAndHelpTexts)
{
    const XrlRun run = RunXrl(dir, {"--h"});
    // Each line reads name(flag, default, help text). An empty default shows as nothing between
    // the commas; framework defaults to -1 and log to info.
    const std::vector<std::string> expected = {
        "vexo::RegisterParamBool(h, false, show this help message)",
        "vexo::RegisterParamString(model, , The model file.)",
        "vexo::RegisterParamString(weight, , Optional; weight file. Required when framework is Caffe.)",
        "vexo::RegisterParamInt32(framework, -1, Framework type(0:Caffe; 3:Tensorflow).)",
        "vexo::RegisterParamString(input_format, , Optional; input_format, format of input data, "
        "NCHW;NHWC.Format:\"NHWC\")",
        "vexo::RegisterParamString(input_fp16_nodes, , Optional; input node datatype is "
        "fp16.Format:\"node_name1;node_name2\")",
        "vexo::RegisterParamString(calibration_config, , Optional; config file to control quantize process.)",
        "vexo::RegisterParamString(calibration_data, , input data for calibration.)",
        "vexo::RegisterParamString(calibration_shape, , shape of calibration data.Format: "
        "\"input_name1:n1,c1,h1,w1;input_name2:n2,c2,h2,w2\")",
        "vexo::RegisterParamString(output, , The output file path&name.)",
        "vexo::RegisterParamString(out_nodes, , Optional; output nodes designated by users.Format: "
        "\"node_name1:0;node_name1:1;node_name2:0\")",
        "vexo::RegisterParamString(soc_version, , The soc version.)",
        "vexo::RegisterParamString(log, info, Optional; generate zbc log. Support debug, info, warning, error.)",
    };
    EXPECT_EQ(run.CallsOf({"vexo::RegisterParamBool", "vexo::RegisterParamInt32", "vexo::RegisterParamString"}),
              expected);
    // all of it during static initialisation, before main sets up the log
    ASSERT_GT(run.calls.size(), expected.size());
    EXPECT_EQ(run.calls[expected.size()].name, "vexo::VexoLog::Init");
}

TEST_F(XrlTest, ACommandLineTheRegistryRejectsEndsBeforeAnythingElse)
{
    // The registry rejects five of these: an unknown flag, a positional argument, a non-numeric
    // int32, an out-of-range int32, and a non-boolean h. The last case instead forces
    // ParseCommandLine to return 2.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus=1"}, ""},
        {{"--framework=3", "stray.pb"}, ""},
        {{"--framework=three"}, ""},
        {{"--framework=99999999999"}, ""},
        {{"--h=maybe"}, ""},
        {{"--framework=3"}, "vexo::ParseCommandLine=2"},
    };
    for (const auto& [args, force] : cases) {
        SCOPED_TRACE(args.front() + " " + force);
        const XrlRun run =
            RunXrl(dir, args, force.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                            : std::vector<std::pair<std::string, std::string>>{{"VEXO_SDK_FORCE", force}});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.Events(), (std::vector<std::string>{"error|main.cpp|Init flags failed!",
                                                          "error|main.cpp|Failed to init vexo_xrl."}));
        // The log is never set up from --log when parsing fails.
        EXPECT_EQ(run.Count("vexo::VexoLog::Init"), 1u);
        EXPECT_EQ(run.CallsOf(kValidationCalls), std::vector<std::string>{});
    }
}

TEST_F(XrlTest, ALogLevelTheLogRejectsEndsBeforeValidation)
{
    // The flags parse, then the second log setup, at the given level, returns 1.
    const XrlRun run = RunXrl(dir, {"--log=verbose"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.CallsOf({"vexo::VexoLog::Init"}),
              (std::vector<std::string>{"vexo::VexoLog::Init(debug) => 0", "vexo::VexoLog::Init(verbose) => 1"}));
    EXPECT_EQ(run.Events(), (std::vector<std::string>{"error|main.cpp|Failed to init log.",
                                                      "error|main.cpp|Failed to init vexo_xrl."}));
    EXPECT_EQ(run.CallsOf(kValidationCalls), std::vector<std::string>{});
}

// --- validation ----------------------------------------------------------------------------

struct ValidationCase {
    const char* name;
    // Points at one of the base lists, which live for the whole program.
    const Flags* base;
    Flags overrides;
    std::vector<std::string> events;  // log lines and reports, before main's closing lines
    std::vector<std::string> checks;  // outside checks, in order
};

// The logged line ends with a '.' that the report line lacks.
const char kFrameworkText[] =
    "Input parameter[--framework] is mandatory and it's value must be: 0(Caffe) or 3(TensorFlow) or 5(Onnx)";
// The first two checks of any case that gets past the empty-output test: ParseOutNodes with the
// unset out_nodes, then the output path.
const std::vector<std::string> kOutputChecked = {"Context::ParseOutNodes() => 0",
                                                 "CheckOutputPathValid({dir}/out/tiny, --output) => 0"};

// Puts kOutputChecked in front of a case's model and data checks.
std::vector<std::string> Checks(std::vector<std::string> tail)
{
    return Then(kOutputChecked, tail);
}

// The common rejection pattern: the text is logged, the same text is reported, then the general
// "Invalid parameter." line follows.
std::vector<std::string> Rejected(const std::string& text)
{
    return {"error|option_utils.cpp|" + text, "report|" + text, "error|option_utils.cpp|Invalid parameter."};
}

TEST_F(XrlTest, ValidationRejectsInOrderWithOneLogLineAndOneReportPerValue)
{
    // Taken together, the cases fix the order of validation: framework and weight, input format,
    // empty output, out nodes, output path, model path, weight path, calibration config,
    // calibration data file by file, then soc version. Validation stops at the first failure, so
    // later values are never examined.
    const std::vector<ValidationCase> cases = {
        {"framework omitted; input format not examined", &kTensorFlow,
         {{"framework", kOmit}, {"input_format", "XYZ"}},
         {std::string("error|option_utils.cpp|") + kFrameworkText + ".", std::string("report|") + kFrameworkText,
          "error|option_utils.cpp|Invalid framework or weight parameter."},
         {}},
        {"framework 1", &kTensorFlow, {{"framework", "1"}},
         {std::string("error|option_utils.cpp|") + kFrameworkText + ".", std::string("report|") + kFrameworkText,
          "error|option_utils.cpp|Invalid framework or weight parameter."},
         {}},
        {"caffe without weight", &kCaffe, {{"weight", kOmit}},
         {"error|option_utils.cpp|Input parameter[--weight]'s value is empty when framework is 0(CAFFE)!",
          "report|Input parameter[--weight]'s value is empty when framework is 0(CAFFE)!",
          "error|option_utils.cpp|Invalid framework or weight parameter."},
         {}},
        {"caffe NHWC; out nodes not examined", &kCaffe, {{"input_format", "NHWC"}, {"out_nodes", "bad"}},
         {"error|option_utils.cpp|Invalid value for --input_format[NHWC], only support NCHW, ND in Caffe model.",
          "report|Invalid value for --input_format[NHWC], only support NCHW, ND in Caffe model",
          "error|option_utils.cpp|Invalid input_format parameter."},
         {}},
        {"tensorflow format is case-sensitive", &kTensorFlow, {{"input_format", "nhwc"}},
         {"error|option_utils.cpp|Invalid value for --input_format[nhwc], only support NCHW, NHWC, ND, NCDHW, NDHWC "
          "in TF model.",
          "report|Invalid value for --input_format[nhwc], only support NCHW, NHWC, ND, NCDHW, NDHWC in TF model",
          "error|option_utils.cpp|Invalid input_format parameter."},
         {}},
        {"onnx NHWC", &kOnnx, {{"input_format", "NHWC"}},
         {"error|option_utils.cpp|Invalid value for --input_format[NHWC], only support NCHW, ND, NCDHW in ONNX model.",
          "report|Invalid value for --input_format[NHWC], only support NCHW, ND, NCDHW in ONNX model",
          "error|option_utils.cpp|Invalid input_format parameter."},
         {}},
        {"output empty; out nodes not examined", &kTensorFlow, {{"output", ""}, {"out_nodes", "bad"}},
         Rejected("Input parameter[--output]'s value is empty!"), {}},
        {"out nodes malformed", &kTensorFlow, {{"out_nodes", "a:x"}},
         Rejected("Input parameter[--out_nodes]'s value a:x is invalid!"), {"Context::ParseOutNodes(a:x) => 1"}},
        {"output directory missing", &kTensorFlow, {{"output", "{dir}/nowhere/tiny"}},
         Rejected("Input parameter[--output]'s value {dir}/nowhere/tiny is invalid!"),
         {"Context::ParseOutNodes() => 0", "CheckOutputPathValid({dir}/nowhere/tiny, --output) => 1"}},
        {"model empty", &kTensorFlow, {{"model", ""}}, Rejected("Input parameter[--model]'s value is empty!"),
         Checks({})},
        {"model missing", &kTensorFlow, {{"model", "{dir}/absent.pb"}},
         Rejected("Input parameter[--model]'s value {dir}/absent.pb is invalid!"),
         Checks({"CheckInputPathValid({dir}/absent.pb) => 1"})},
        {"caffe weight missing", &kCaffe, {{"weight", "{dir}/absent.caffemodel"}},
         Rejected("Input parameter[--weight]'s value {dir}/absent.caffemodel is invalid!"),
         Checks({"CheckInputPathValid({models}/tiny.prototxt) => 0",
                 "CheckInputPathValid({dir}/absent.caffemodel) => 1"})},
        {"calibration config checked before the data", &kTensorFlow,
         {{"calibration_config", "{dir}/absent.cfg"}, {"calibration_data", ""}},
         Rejected("Input parameter[--calibration_config]'s value {dir}/absent.cfg is invalid!"),
         Checks({"CheckInputPathValid({models}/tiny.pb) => 0", "CheckInputPathValid({dir}/absent.cfg) => 1"})},
        {"calibration data empty", &kTensorFlow, {{"calibration_data", ""}},
         Rejected("Input parameter[--calibration_data]'s value is empty!"),
         Checks({"CheckInputPathValid({models}/tiny.pb) => 0"})},
        {"calibration data list with a missing file: the whole value is reported", &kTensorFlow,
         {{"calibration_data", "{models}/calibration.bin,{dir}/absent.bin"}},
         Rejected("Input parameter[--calibration_data]'s value {models}/calibration.bin,{dir}/absent.bin is invalid!"),
         Checks({"CheckInputPathValid({models}/tiny.pb) => 0", "CheckInputPathValid({models}/calibration.bin) => 0",
                 "CheckInputPathValid({dir}/absent.bin) => 1"})},
        {"soc version in the wrong case", &kTensorFlow, {{"soc_version", "zenitd"}},
         {"error|option_utils.cpp|Input parameter[--soc_version]'s can only be ZenitD/ZenitE",
          "error|option_utils.cpp|Input parameter[--soc_version]'s value zenitd is invalid!",
          "report|Input parameter[--soc_version]'s can only be ZenitD/ZenitE. "
          "Input parameter[--soc_version]'s value zenitd is invalid!",
          "error|option_utils.cpp|Invalid parameter."},
         Checks({"CheckInputPathValid({models}/tiny.pb) => 0", "CheckInputPathValid({models}/calibration.bin) => 0"})},
        {"soc version unknown", &kTensorFlow, {{"soc_version", "ZenitA"}},
         {"error|option_utils.cpp|Input parameter[--soc_version]'s can only be ZenitD/ZenitE",
          "error|option_utils.cpp|Input parameter[--soc_version]'s value ZenitA is invalid!",
          "report|Input parameter[--soc_version]'s can only be ZenitD/ZenitE. "
          "Input parameter[--soc_version]'s value ZenitA is invalid!",
          "error|option_utils.cpp|Invalid parameter."},
         Checks({"CheckInputPathValid({models}/tiny.pb) => 0", "CheckInputPathValid({models}/calibration.bin) => 0"})},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const XrlRun run = Run(*c.base, c.overrides);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // Framework, weight and input-format failures end with their own summary line rather than
        // "Invalid parameter.". A soc version failure logs two lines but reports them as one,
        // joined by ". ".
        EXPECT_EQ(run.Events(), Expand(Then(c.events, kOptionUtilsFailed), dir));
        // Checks are compared after Strip and expansion, so the table can name them without the
        // vexo:: prefix or real paths.
        EXPECT_EQ(Strip(run.CallsOf(kValidationCalls)), Expand(c.checks, dir));
        // No failing validation reaches any of the three parsers.
        EXPECT_EQ(run.Count("gk::xrlgrphParseTensorFlow") + run.Count("gk::xrlgrphParseCaffe") +
                      run.Count("gk::xrlgrphParseONNX"),
                  0u);
    }
}

// --- whole runs ----------------------------------------------------------------------------

uint64_t Fnv1a64(const std::string& bytes)
{
    // Uses the same FNV-1a offset and prime as StampFile, written in decimal, so Stamp rebuilds
    // the deploy file's stamp lines from the bytes alone.
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

std::string Stamp(const std::string& path)
{
    const std::string bytes = xrl_test::ReadFile(path);
    char hex[17];
    // %016llx gives the same 16 zero-padded lowercase digits as StampText.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a64(bytes)));
    return path + " size=" + std::to_string(bytes.size()) + " fnv1a64=" + hex;
}

struct SuccessCase {
    const char* name;
    const Flags* base;
    Flags overrides;
    // The parser call expected in the transcript.
    const char* parser;
    std::vector<std::string> parserArgs;  // before the parse map
    // The framework name as the deploy file writes it after "framework ".
    const char* framework;
    const char* inputFormat;              // as handed to calibration
    std::vector<std::string> events;
};

TEST_F(XrlTest, ASuccessfulRunParsesCalibratesAndWritesTheDeployModel)
{
    const std::vector<SuccessCase> cases = {
        {"tensorflow defaults to NHWC", &kTensorFlow, {}, "gk::xrlgrphParseTensorFlow", {"{models}/tiny.pb"},
         "tensorflow", "NHWC", {}},
        {"tensorflow keeps a given format", &kTensorFlow, {{"input_format", "NCDHW"}}, "gk::xrlgrphParseTensorFlow",
         {"{models}/tiny.pb"}, "tensorflow", "NCDHW", {}},
        {"caffe defaults to NCHW", &kCaffe, {}, "gk::xrlgrphParseCaffe",
         {"{models}/tiny.prototxt", "{models}/tiny.caffemodel"}, "caffe", "NCHW", {}},
        {"onnx defaults to NCHW", &kOnnx, {}, "gk::xrlgrphParseONNX", {"{models}/tiny.onnx"}, "onnx", "NCHW", {}},
        {"onnx with a weight only warns, and never looks at it", &kOnnx, {{"weight", "{dir}/absent.bin"}},
         "gk::xrlgrphParseONNX", {"{models}/tiny.onnx"}, "onnx", "NCHW",
         {"warning|option_utils.cpp|Parameter weight is ignored for TensorFlow/Onnx."}},
    };
    for (const SuccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's deploy file is removed first, since the cases share one scratch
        // directory; a stale file could otherwise satisfy the file checks below.
        const std::string deploy = dir.path() + "/out/tiny.kvr";
        std::remove(deploy.c_str());
        const XrlRun run = Run(*c.base, c.overrides);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, std::string(kStart) + kSuccess);
        EXPECT_EQ(run.Events(), c.events);
        // Caffe checks its model, weight and calibration data. The other frameworks check only
        // model and data, even when a weight is given.
        EXPECT_EQ(run.CallsOf({"vexo::CheckInputPathValid"}).size(), c.base == &kCaffe ? 3u : 2u);

        const xrl_test::SdkCall* parse = run.First(c.parser);
        ASSERT_NE(parse, nullptr);
        std::vector<std::string> args = parse->args;
        // The parser receives the file paths, then the parse map, then the graph name.
        ASSERT_EQ(args.size(), c.parserArgs.size() + 2);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + c.parserArgs.size()), Expand(c.parserArgs, dir));
        // origin is also the name that the deploy file carries after "graph ".
        EXPECT_EQ(args.back(), "origin");

        const xrl_test::SdkCall* calibrate = run.First("gk::xrlgrphCalibration");
        ASSERT_NE(calibrate, nullptr);
        // args.at(1) is the calibration map in its quoted {"key":"value"} form.
        EXPECT_NE(calibrate->args.at(1).find(std::string("\"input_format\":\"") + c.inputFormat + "\""),
                  std::string::npos)
            << calibrate->args.at(1);
        // A successful run never finalizes the build; in these tests only the calibration failure
        // does.
        EXPECT_EQ(run.Count("gk::xrlgrphBuildFinalize"), 0u);

        const std::string text = xrl_test::ReadFile(deploy);
        // The deploy text must start with the header, the graph line and then the framework
        // attribute.
        EXPECT_EQ(text.rfind("kvr 1\ngraph origin\nframework " + std::string(c.framework) + "\n", 0), 0u) << text;
        // The model line carries the stamp of the first parser file; for Caffe that is the
        // prototxt.
        EXPECT_NE(text.find("\nmodel " + Stamp(Expand(c.parserArgs.front(), dir)) + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\ncalibration_data " + Stamp(TinyModel("calibration.bin")) + "\n"), std::string::npos);
        EXPECT_NE(text.find("\ncalibration_option input_format=" + std::string(c.inputFormat) + "\n"),
                  std::string::npos);
        // 15 is the length of "calibrated yes\n", which must be the last line.
        EXPECT_EQ(text.substr(text.size() - 15), "calibrated yes\n");
    }
}

TEST_F(XrlTest, TheOptionMapsHandedToParserAndCalibrationHoldExactlyTheirKeys)
{
    // Any readable file serves as calibration config; its path appears as configFile in the
    // calibration map.
    const std::string config = dir.Write("quant.cfg", "skip_layers: \"conv1\"\n");
    // Every optional flag is set, so the test can see which map each key lands in.
    const XrlRun run = Run(kTensorFlow, {{"out_nodes", "output:0"},
                                         {"input_fp16_nodes", "input"},
                                         {"calibration_config", config},
                                         {"soc_version", "ZenitE"},
                                         {"log", "warning"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const xrl_test::SdkCall* parse = run.First("gk::xrlgrphParseTensorFlow");
    ASSERT_NE(parse, nullptr);
    // The parse map takes the fp16 nodes, out nodes, shape and output. The config file, soc
    // version and log reach only the calibration map.
    EXPECT_EQ(parse->args.at(1), Expand("{\"gk.INPUT_NODES_SET_FP16\":\"input\",\"gk.outputNodeName\":\"output:0\","
                                        "\"input_shape\":\"input:1,2,2,3\",\"output\":\"{dir}/out/tiny\"}",
                                        dir));
    const xrl_test::SdkCall* calibrate = run.First("gk::xrlgrphCalibration");
    ASSERT_NE(calibrate, nullptr);
    EXPECT_EQ(calibrate->args.at(1),
              Expand("{\"configFile\":\"{dir}/quant.cfg\",\"gk.INPUT_NODES_SET_FP16\":\"input\","
                     "\"gk.outputNodeName\":\"output:0\",\"gk.socVersion\":\"ZenitE\","
                     "\"inputDataDir\":\"{models}/calibration.bin\",\"input_format\":\"NHWC\","
                     "\"input_shape\":\"input:1,2,2,3\",\"log\":\"warning\"}",
                     dir));
    // The output nodes reach the context as typed, and nothing else comes from it.
    EXPECT_EQ(run.CallsOf({"vexo::Context::ParseOutNodes"}),
              std::vector<std::string>{"vexo::Context::ParseOutNodes(output:0) => 0"});
}

TEST_F(XrlTest, EmptyOptionalFlagsLeaveTheirKeysOut)
{
    // With only the required flags, optional keys are left out entirely. Calibration still gets
    // log at its info default and input_format at the ONNX default NCHW.
    const XrlRun run = Run(kOnnx);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.First("gk::xrlgrphParseONNX")->args.at(1),
              Expand("{\"input_shape\":\"input:1,3,2,2\",\"output\":\"{dir}/out/tiny\"}", dir));
    EXPECT_EQ(run.First("gk::xrlgrphCalibration")->args.at(1),
              Expand("{\"gk.socVersion\":\"ZenitE\",\"inputDataDir\":\"{models}/calibration.bin\","
                     "\"input_format\":\"NCHW\",\"input_shape\":\"input:1,3,2,2\",\"log\":\"info\"}",
                     dir));
}

TEST_F(XrlTest, OutputIsHandedToSaveUnchanged)
{
    // A path with .. and a dot in its last part is passed to Save as typed; only Save adds .kvr.
    const XrlRun run = Run(kTensorFlow, {{"output", "{dir}/out/../out/model.v1"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.CallsOf({"vexo::Save"}),
              std::vector<std::string>{Expand("vexo::Save(origin, {dir}/out/../out/model.v1) => 0", dir)});
    EXPECT_TRUE(Exists("{dir}/out/model.v1.kvr"));
    // Nothing is written at the bare output path.
    EXPECT_FALSE(Exists("{dir}/out/model.v1"));
}

TEST_F(XrlTest, AParserFailureEndsTheRunAfterTheStartLine)
{
    // Each case hands a parser a file of another format. The logged message names the framework as
    // tf, onnx or caffe.
    const std::vector<std::tuple<const Flags*, Flags, std::string>> cases = {
        {&kTensorFlow, {{"model", "{models}/tiny.onnx"}}, "tf"},
        {&kOnnx, {{"model", "{models}/tiny.pb"}}, "onnx"},
        {&kCaffe, {{"model", "{models}/tiny.pb"}}, "caffe"},
        {&kCaffe, {{"weight", "{models}/tiny.prototxt"}}, "caffe"},
    };
    for (const auto& [base, overrides, framework] : cases) {
        // The trace names the framework and the first override value, which is the swapped-in
        // file.
        SCOPED_TRACE(framework + " " + overrides.front().second);
        const XrlRun run = Run(*base, overrides);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, kStart);
        EXPECT_EQ(run.Events(),
                  (std::vector<std::string>{"error|parse_model.cpp|Generate graph from " + framework +
                                                " origin model failed.",
                                            "error|main.cpp|Failed to parse model."}));
        EXPECT_EQ(run.Count("gk::xrlgrphCalibration"), 0u);
        EXPECT_EQ(run.Count("gk::xrlgrphBuildFinalize"), 0u);
        EXPECT_EQ(run.Count("vexo::Save"), 0u);
    }
}

TEST_F(XrlTest, ACalibrationFailureFinalizesTheBuildBeforeLoggingAndNeverSaves)
{
    // The first case forces a result of 7. The second gets a real failure from calibration, using
    // a shape that no longer matches the calibration file.
    const std::vector<std::pair<Flags, std::string>> cases = {
        {{}, "gk::xrlgrphCalibration=7"},
        {{{"calibration_shape", "input:1,2,2,4"}}, ""},  // 48 bytes are not a 64-byte batch
    };
    for (const auto& [overrides, force] : cases) {
        SCOPED_TRACE(force);
        const XrlRun run = Run(kTensorFlow, overrides,
                               force.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                             : std::vector<std::pair<std::string, std::string>>{{"VEXO_SDK_FORCE", force}});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, kStart);
        const auto tail = run.CallsOf({"gk::xrlgrphCalibration", "gk::xrlgrphBuildFinalize", "vexo::VexoLog::LogOut",
                                       "vexo::Save"});
        // Save never appears. The three lines are calibration, build finalize and VexoLog::LogOut,
        // in that order.
        ASSERT_EQ(tail.size(), 3u);
        EXPECT_EQ(tail[0].rfind("gk::xrlgrphCalibration(", 0), 0u);
        // A forced result comes back unchanged, while the real failure returns 1; either way the
        // exit code is 1.
        EXPECT_NE(tail[0].find(force.empty() ? " => 1" : " => 7"), std::string::npos);
        EXPECT_EQ(tail[1], "gk::xrlgrphBuildFinalize() => 0");
        EXPECT_EQ(run.Events(), std::vector<std::string>{"error|main.cpp|Failed to run xrlgraphCalibration."});
        // The failed run writes no deploy file.
        EXPECT_FALSE(Exists("{dir}/out/tiny.kvr"));
    }
}

TEST_F(XrlTest, ASaveFailureIsReportedAndExitsWithOne)
{
    // Save is forced to return 5, yet the exit code is 1. Unlike the calibration failure, no build
    // finalize follows.
    const XrlRun run = Run(kCaffe, {}, {{"VEXO_SDK_FORCE", "vexo::Save=5"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, kStart);
    EXPECT_EQ(run.Events(), std::vector<std::string>{"error|main.cpp|Save deploy model failed."});
    EXPECT_EQ(run.Count("gk::xrlgrphBuildFinalize"), 0u);
}

}  // namespace
