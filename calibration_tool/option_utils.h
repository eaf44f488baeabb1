// Command line of vexo_xrl: the flags, their validation and the option maps handed to the
// graph libraries.
#ifndef VEXO_XRL_OPTION_UTILS_H
#define VEXO_XRL_OPTION_UTILS_H

#include <cstdint>
#include <map>
#include <string>

#include "gk_string.h"

namespace vexo {

// Storage of the registered flags, valid for the whole run.
extern bool* flagsH;
extern std::string* flagsModel;
extern std::string* flagsWeight;
extern int32_t* flagsFramework;
extern std::string* flagsInputFormat;
extern std::string* flagsInputFp16Nodes;
extern std::string* flagsCalibrationConfig;
extern std::string* flagsCalibrationData;
extern std::string* flagsCalibrationShape;
extern std::string* flagsOutput;
extern std::string* flagsOutNodes;
extern std::string* flagsSocVersion;
extern std::string* flagsLog;

// The one failure result of the command-line checks.
constexpr int kXrlParamInvalid = 74000;

// Hands the usage text to the registry and parses the command line; 0 or 74000.
int InitGFlag(int argc, char** argv);

// framework 0 (Caffe) needs a weight file; 3 (TensorFlow) and 5 (ONNX) ignore one; 0 or 74000.
int CheckFrameWorkValid(int framework, const std::string& weight);

class OptionUtils {
public:
    using GraphOptions = std::map<gk::LumeraString, gk::LumeraString>;

    static OptionUtils* GetInstance();

    // Validates the flags in a fixed order and, when all pass, fills the maps; 0 or 74000.
    int Initialize();

    GraphOptions GetParseOptions() const { return parseOptions; }
    GraphOptions GetXrlCaliOptions() const { return xrlCaliOptions; }
    GraphOptions GetGlobalOptions() const { return globalOptions; }
    GraphOptions GetBuildOptions() const { return buildOptions; }

    int CollectIROptions();
    int CollectGlobalOptions();
    int CollectParseOptions();
    int CollectBuildOptions();
    int CollectXrlCaliOptions();

private:
    OptionUtils() = default;

    std::map<std::string, std::string> irOptions;
    GraphOptions globalOptions;
    GraphOptions parseOptions;
    GraphOptions buildOptions;
    GraphOptions xrlCaliOptions;
};

}  // namespace vexo

#endif  // VEXO_XRL_OPTION_UTILS_H
