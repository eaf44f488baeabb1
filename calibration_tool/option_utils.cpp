/*
 * Defines the vexo_xrl command-line flags, checks their values and sorts the accepted ones into
 * the option maps that the later stages read. InitGFlag parses argv into the flag storage, which
 * is registered during static initialisation, and OptionUtils::Initialize must run after it.
 * Initialize checks the framework and weight, then the input format (writing a default back into
 * that flag), then the output, the input files and the soc version, and it stops at the first
 * failure. Each rejection writes a log line and reports the message to the user through Reject. On
 * success CollectIROptions copies the flag values into irOptions, and each later Collect method
 * copies from it the entries whose keys are in its fixed key set.
 */
#include "option_utils.h"

#include <set>
#include <vector>

#include "vexo_context.h"
#include "vexo_error_report.h"
#include "vexo_flags.h"
#include "vexo_utils.h"
#include "xrl_log.h"

namespace vexo {

namespace {

// Built before the flags below: both are static initialisation of this module, in order.
const std::set<std::string> parseOptionKeys = {
    "gk.INPUT_NODES_SET_FP16", "is_input_adjust_hw_layout", "is_output_adjust_hw_layout", "output",
    "gk.outputNodeName", "enable_scope_fusion_passes", "input_data_names", "input_shape",
};

// Of the keys that CollectIROptions writes, only gk.socVersion is in this set, so globalOptions
// ends up with that single entry.
const std::set<std::string> globalOptionKeys = {
    "gk.engineType", "gk.socVersion", "gk.virtual_type", "gk.bufferOptimize", "gk.enableCompressWeight",
    "compress_weight_conf", "gk.enableSparseMatrixWeight", "gk.exec.precision_mode",
    "gk.exec.precision_mode_v2", "gk.exec.tuneDeviceIds", "gk.exec.disableReuseMemory", "gk.autoTuneMode",
    "gk.enableSingleStream", "gk.xcoreNum", "gk.fusionSwitchFile", "gk.enableSmallChannel",
    "gk.opSelectImplmode", "gk.optypelistForImplmode", "gk.opDebugLevel", "gk.debugDir",
    "gk.op_compiler_cache_dir", "gk.op_compiler_cache_mode", "gk.exec.modify_mixlist",
    "gk.compressionOptimizeConf", "op_debug_config", "gk.deterministic",
};

// From irOptions this set passes input_format, input_shape and log, plus the two optional node
// keys when they are present.
const std::set<std::string> buildOptionKeys = {
    "input_format", "input_shape", "input_shape_range", "op_name_map", "gk.dynamicBatchSize",
    "gk.dynamicImageSize", "gk.dynamicDims", "gk.insertOpFile", "gk.exec.op_precision_mode",
    "gk.exec.precision_mode", "gk.exec.precision_mode_v2", "gk.exec.tuneDeviceIds",
    "gk.exec.disableReuseMemory", "gk.autoTuneMode", "gk.outputDatatype", "gk.outputNodeName",
    "gk.INPUT_NODES_SET_FP16", "log", "gk.opDebugLevel", "gk.debugDir", "gk.op_compiler_cache_dir",
    "gk.op_compiler_cache_mode", "gk.mdl_bank_path", "gk.op_bank_path", "gk.op_bank_update",
    "gk.performance_mode", "gk.shape_generalized_build_mode", "gk.exec.modify_mixlist", "gk.customizeDtypes",
    "gk.build_inner_model", "op_debug_config", "gk.exec.exclude_engines", "gk.externalWeight",
};

// This set passes input_shape, input_format, log, gk.socVersion and the optional node keys;
// inputDataDir and configFile are then written straight from the flags.
const std::set<std::string> xrlCaliOptionKeys = {
    "inputDataDir", "input_shape", "input_format", "gk.INPUT_NODES_SET_FP16", "log", "gk.socVersion",
    "configFile", "gk.outputNodeName", "deviceId", "ipAddr", "port", "gk.insertOpFile",
};

// These are the values of --framework listed in the usage text; the flag's default of -1 matches
// none of them.
constexpr int kFrameworkCaffe = 0;
constexpr int kFrameworkTensorFlow = 3;
constexpr int kFrameworkOnnx = 5;

// This text is handed to SetUsageMessage before the command line is parsed.
const char kUsage[] =
    "usage: ./vexo_xrl <args>\n"
    "quantize caffe resnet50 example:\n"
    "vexo_xrl --framework=0 --model=./pre_model/ResNet-50-deploy.prototxt "
    "--weight=./pre_model/ResNet-50-model.caffemodel --soc_version=ZenitD \\\n"
    "         --calibration_shape=\"input:32,224,224,3\" --calibration_data=./image/calibration.bin "
    "--output=./results/ResNet-50-model\n"
    "===== Basic Functionality =====\n"
    "[General]\n"
    "  --h/help              Show this help message\n"
    "\n"
    "[Calibration]\n"
    "  --calibration_config  Config file to control quantize process\n"
    "  --calibration_data    Input data for calibration\n"
    "  --calibration_shape   Shape of calibration data. Separate multiple nodes with semicolons (;). "
    "Use double quotation marks (\") to enclose each argument.\n"
    "                        E.g.: \"input_name1:n1,c1,h1,w1;input_name2:n2,c2,h2,w2\"\n"
    "\n"
    "[Input]\n"
    "  --model               Model file\n"
    "  --weight              Weight file. Required when framework is Caffe\n"
    "  --framework           Framework type. 0:Caffe; 3:Tensorflow; 5:Onnx;\n"
    "  --input_format        Format of input data. E.g.: \"NCHW\"\n"
    "\n"
    "[Output]\n"
    "  --output              Output file path&name(needn't suffix, will add .kvr automatically). \n"
    "\n"
    "[Target]\n"
    "  --soc_version         The soc version.\n"
    "===== Advanced Functionality =====\n"
    "[Feature]\n"
    "  --out_nodes           Output nodes designated by users. Separate multiple nodes with semicolons (;)."
    "Use double quotation marks (\") to enclose each argument.\n"
    "                        E.g.: \"node_name1:0;node_name1:1;node_name2:0\"\n"
    "  --input_fp16_nodes    Input node datatype is fp16. Separate multiple nodes with semicolons (;). "
    "Use double quotation marks (\") to enclose each argument. E.g.: \"node_name1;node_name2\"\n"
    "\n"
    "[Debug]\n"
    "  --log                 Generate log with level. Support debug, info, warning, error\n";

// Reports the rejected value to the user (the log line has been written by the caller).
int Reject(const std::string& report)
{
    // Because it returns kXrlParamInvalid, each check can end with return Reject(...).
    ReportCmdError(report);
    return kXrlParamInvalid;
}

int CheckInputFormatValid()
{
    const int framework = *flagsFramework;
    std::string& format = *flagsInputFormat;
    // An empty value means unset: TensorFlow defaults to NHWC, while Caffe and ONNX default to
    // NCHW.
    if (format.empty()) {
        // Written back into the flag, so every later reader sees the default.
        format = framework == kFrameworkTensorFlow ? "NHWC" : "NCHW";
        return 0;
    }
    std::vector<std::string> allowed;
    const char* reason = nullptr;
    // Each framework has its own allowed list, and the reason text names the same values.
    switch (framework) {
        case kFrameworkCaffe:
            allowed = {"NCHW", "ND"};
            reason = "only support NCHW, ND in Caffe model";
            break;
        case kFrameworkTensorFlow:
            allowed = {"NCHW", "NHWC", "ND", "NCDHW", "NDHWC"};
            reason = "only support NCHW, NHWC, ND, NCDHW, NDHWC in TF model";
            break;
        case kFrameworkOnnx:
            allowed = {"NCHW", "ND", "NCDHW"};
            reason = "only support NCHW, ND, NCDHW in ONNX model";
            break;
        // Other frameworks pass here unchecked, but Initialize has already rejected them in
        // CheckFrameWorkValid.
        default:
            return 0;
    }
    // The comparison is exact and case-sensitive, so a lower-case nhwc is rejected.
    for (const std::string& candidate : allowed) {
        if (format == candidate) {
            return 0;
        }
    }
    VEXO_XRL_LOG_ERROR("[%s:%d]Invalid value for --input_format[%s], %s.\n", format.c_str(), reason);
    return Reject("Invalid value for --input_format[" + format + "], " + reason);
}

int CheckOutputValid()
{
    if (flagsOutput->empty()) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--output]'s value is empty!\n");
        return Reject("Input parameter[--output]'s value is empty!");
    }
    // ParseOutNodes gets a copy, so whatever it does to its argument, the report below shows the
    // flag as the user typed it.
    std::string outNodes = *flagsOutNodes;
    if (Context::GetInstance()->ParseOutNodes(outNodes) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--out_nodes]'s value %s is invalid!\n", flagsOutNodes->c_str());
        return Reject("Input parameter[--out_nodes]'s value " + *flagsOutNodes + " is invalid!");
    }
    // The output path is checked after the node list, so a bad node list is the one reported.
    if (CheckOutputPathValid(*flagsOutput, "--output") != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--output]'s value %s is invalid!\n", flagsOutput->c_str());
        return Reject("Input parameter[--output]'s value " + *flagsOutput + " is invalid!");
    }
    return 0;
}

int CheckInputFilesValid()
{
    if (flagsModel->empty()) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--model]'s value is empty!\n");
        return Reject("Input parameter[--model]'s value is empty!");
    }
    if (CheckInputPathValid(*flagsModel) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--model]'s value %s is invalid!\n", flagsModel->c_str());
        return Reject("Input parameter[--model]'s value " + *flagsModel + " is invalid!");
    }
    // The weight path is checked only for Caffe; CheckFrameWorkValid has already required it to be
    // non-empty there.
    if (*flagsFramework == kFrameworkCaffe && CheckInputPathValid(*flagsWeight) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--weight]'s value %s is invalid!\n", flagsWeight->c_str());
        return Reject("Input parameter[--weight]'s value " + *flagsWeight + " is invalid!");
    }
    // The config file is optional, so only a non-empty value is checked.
    if (!flagsCalibrationConfig->empty() && CheckInputPathValid(*flagsCalibrationConfig) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--calibration_config]'s value %s is invalid!\n",
                           flagsCalibrationConfig->c_str());
        return Reject("Input parameter[--calibration_config]'s value " + *flagsCalibrationConfig + " is invalid!");
    }
    if (flagsCalibrationData->empty()) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--calibration_data]'s value is empty!\n");
        return Reject("Input parameter[--calibration_data]'s value is empty!");
    }
    std::vector<std::string> dataFiles;
    // Several files may be given, separated by commas: "a.bin,b.bin" checks a.bin, then b.bin, and
    // stops at the first bad one.
    Utils::Split(*flagsCalibrationData, dataFiles, ",");
    for (const std::string& file : dataFiles) {
        if (CheckInputPathValid(file) != 0) {
            // The whole value: the user sees what they typed.
            VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--calibration_data]'s value %s is invalid!\n",
                               flagsCalibrationData->c_str());
            return Reject("Input parameter[--calibration_data]'s value " + *flagsCalibrationData + " is invalid!");
        }
    }
    return 0;
}

int CheckSocVersionValid()
{
    // The value must match one of the two accepted names exactly, so the default empty value
    // fails.
    static const std::set<std::string> socVersions = {"ZenitD", "ZenitE"};
    if (socVersions.count(*flagsSocVersion) != 0) {
        return 0;
    }
    VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--soc_version]'s can only be ZenitD/ZenitE\n");
    VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--soc_version]'s value %s is invalid!\n", flagsSocVersion->c_str());
    return Reject("Input parameter[--soc_version]'s can only be ZenitD/ZenitE. Input parameter[--soc_version]'s value " +
                  *flagsSocVersion + " is invalid!");
}

}  // namespace

// Each Register call runs during static initialisation and returns the storage that
// ParseCommandLine later fills and the checks read.
bool* flagsH = RegisterParamBool("h", false, "show this help message");
std::string* flagsModel = RegisterParamString("model", "", "The model file.");
std::string* flagsWeight =
    RegisterParamString("weight", "", "Optional; weight file. Required when framework is Caffe.");
// The default of -1 stands for no framework, so CheckFrameWorkValid rejects a run without
// --framework.
int32_t* flagsFramework = RegisterParamInt32("framework", -1, "Framework type(0:Caffe; 3:Tensorflow).");
// This is empty by default; CheckInputFormatValid then writes the framework's default format here.
std::string* flagsInputFormat = RegisterParamString(
    "input_format", "", "Optional; input_format, format of input data, NCHW;NHWC.Format:\"NHWC\"");
std::string* flagsInputFp16Nodes = RegisterParamString(
    "input_fp16_nodes", "", "Optional; input node datatype is fp16.Format:\"node_name1;node_name2\"");
std::string* flagsCalibrationConfig =
    RegisterParamString("calibration_config", "", "Optional; config file to control quantize process.");
std::string* flagsCalibrationData = RegisterParamString("calibration_data", "", "input data for calibration.");
std::string* flagsCalibrationShape = RegisterParamString(
    "calibration_shape", "",
    "shape of calibration data.Format: \"input_name1:n1,c1,h1,w1;input_name2:n2,c2,h2,w2\"");
std::string* flagsOutput = RegisterParamString("output", "", "The output file path&name.");
std::string* flagsOutNodes = RegisterParamString(
    "out_nodes", "", "Optional; output nodes designated by users.Format: \"node_name1:0;node_name1:1;node_name2:0\"");
std::string* flagsSocVersion = RegisterParamString("soc_version", "", "The soc version.");
// main reads this to re-initialise the log after parsing; it defaults to info.
std::string* flagsLog =
    RegisterParamString("log", "info", "Optional; generate zbc log. Support debug, info, warning, error.");

int InitGFlag(int argc, char** argv)
{
    SetUsageMessage(kUsage);
    // Any nonzero result from parsing becomes kXrlParamInvalid; success returns 0.
    return ParseCommandLine(argc, argv) != 0 ? kXrlParamInvalid : 0;
}

// Unlike the other checks, which read the flags directly, this one takes its values as arguments.
int CheckFrameWorkValid(int framework, const std::string& weight)
{
    switch (framework) {
        case kFrameworkCaffe:
            if (weight.empty()) {
                VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--weight]'s value is empty when framework is 0(CAFFE)!\n");
                return Reject("Input parameter[--weight]'s value is empty when framework is 0(CAFFE)!");
            }
            return 0;
        case kFrameworkTensorFlow:
        case kFrameworkOnnx:
            // A weight given with TensorFlow or ONNX only produces a warning, and the run goes on.
            if (!weight.empty()) {
                VEXO_XRL_LOG_WARNING("[%s:%d]Parameter weight is ignored for TensorFlow/Onnx.\n");
            }
            return 0;
        default:
            VEXO_XRL_LOG_ERROR("[%s:%d]Input parameter[--framework] is mandatory and it's value must be: "
                               "0(Caffe) or 3(TensorFlow) or 5(Onnx).\n");
            return Reject("Input parameter[--framework] is mandatory and it's value must be: "
                          "0(Caffe) or 3(TensorFlow) or 5(Onnx)");
    }
}

OptionUtils* OptionUtils::GetInstance()
{
    // A function-local static is built on the first call, so main's Initialize and its later Get
    // calls share the same object.
    static OptionUtils instance;
    return &instance;
}

int OptionUtils::Initialize()
{
    // The framework is checked first because the format check takes its allowed list and its
    // default from the framework.
    int result = CheckFrameWorkValid(*flagsFramework, *flagsWeight);
    if (result != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Invalid framework or weight parameter.\n");
        return result;
    }
    result = CheckInputFormatValid();
    if (result != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Invalid input_format parameter.\n");
        return result;
    }
    // With short-circuit ||, the first failing check stops the rest, and that check has already
    // given its own report.
    if (CheckOutputValid() != 0 || CheckInputFilesValid() != 0 || CheckSocVersionValid() != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Invalid parameter.\n");
        return kXrlParamInvalid;
    }
    // irOptions must be filled first, since every later Collect call reads only from it; their
    // return values are always 0 and are ignored.
    CollectIROptions();
    CollectGlobalOptions();
    CollectParseOptions();
    CollectBuildOptions();
    CollectXrlCaliOptions();
    return 0;
}

int OptionUtils::CollectIROptions()
{
    // input_format holds either the user's value or the default that CheckInputFormatValid wrote;
    // input_shape comes from --calibration_shape.
    irOptions["input_format"] = *flagsInputFormat;
    irOptions["input_shape"] = *flagsCalibrationShape;
    // The two node keys are set only when given, so otherwise the filtered maps lack them.
    if (!flagsOutNodes->empty()) {
        irOptions["gk.outputNodeName"] = *flagsOutNodes;
    }
    if (!flagsInputFp16Nodes->empty()) {
        irOptions["gk.INPUT_NODES_SET_FP16"] = *flagsInputFp16Nodes;
    }
    // output, gk.socVersion and log are set on every run, and the first two have passed their
    // checks by this point.
    irOptions["output"] = *flagsOutput;
    irOptions["gk.socVersion"] = *flagsSocVersion;
    irOptions["log"] = *flagsLog;
    return 0;
}

namespace {

// Copies each entry of from whose key is in keys into to, converting both strings; assignment
// overwrites a key already in to, and keys not in from are simply never copied.
void Filter(const std::map<std::string, std::string>& from, const std::set<std::string>& keys,
            std::map<gk::LumeraString, gk::LumeraString>& to)
{
    for (const auto& entry : from) {
        if (keys.count(entry.first) != 0) {
            to[gk::LumeraString(entry.first.c_str())] = gk::LumeraString(entry.second.c_str());
        }
    }
}

}  // namespace

int OptionUtils::CollectGlobalOptions()
{
    Filter(irOptions, globalOptionKeys, globalOptions);
    return 0;
}

int OptionUtils::CollectParseOptions()
{
    Filter(irOptions, parseOptionKeys, parseOptions);
    return 0;
}

int OptionUtils::CollectBuildOptions()
{
    Filter(irOptions, buildOptionKeys, buildOptions);
    return 0;
}

int OptionUtils::CollectXrlCaliOptions()
{
    Filter(irOptions, xrlCaliOptionKeys, xrlCaliOptions);
    // This is always set from --calibration_data, with the whole comma-separated list passed as
    // one string.
    xrlCaliOptions[gk::LumeraString("inputDataDir")] = gk::LumeraString(flagsCalibrationData->c_str());
    if (!flagsCalibrationConfig->empty()) {
        // It is added only for a non-empty --calibration_config, matching the optional check made
        // earlier.
        xrlCaliOptions[gk::LumeraString("configFile")] = gk::LumeraString(flagsCalibrationConfig->c_str());
    }
    return 0;
}

}  // namespace vexo
