// vexo_xrl: calibrates a Caffe, TensorFlow or ONNX model and saves the deploy model.
#include <iostream>
#include <string>

#include "gk_calibration.h"
#include "gk_graph.h"
#include "option_utils.h"
#include "parse_model.h"
#include "vexo_flags.h"
#include "vexo_log.h"
#include "vexo_save.h"
#include "xrl_log.h"

namespace {

// Logs the generic start-up failure and returns 1, which main passes on as the exit code.
int InitFailed()
{
    VEXO_XRL_LOG_ERROR("[%s:%d]Failed to init vexo_xrl.\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    vexo::VexoLog* log = vexo::VexoLog::GetInstance();
    // Until the flags are read, everything is worth logging.
    (void)log->Init("debug");

    if (vexo::InitGFlag(argc, argv) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Init flags failed!\n");
        return InitFailed();
    }
    // With --h the program ends successfully right after parsing, before the log level or any
    // option is checked.
    if (*vexo::GetFlagBoolValue("h")) {
        return 0;
    }
    // The log is re-initialised at the level given by --log, which defaults to info.
    if (log->Init(*vexo::GetFlagStingValue("log")) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Failed to init log.\n");
        return InitFailed();
    }
    // This validates the flags and fills the option maps that everything below reads.
    if (vexo::OptionUtils::GetInstance()->Initialize() != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Failed to init option utils.\n");
        return InitFailed();
    }

    std::cout << "vexo_xrl start working now, please wait for a moment." << std::endl;

    // The parse options come from the same singleton that Initialize filled, so they exist only
    // after it has succeeded.
    const std::map<gk::LumeraString, gk::LumeraString> parseOptions = vexo::OptionUtils::GetInstance()->GetParseOptions();
    gk::Graph graph("origin");
    // A parse failure returns 1 without the InitFailed message.
    if (vexo::ParseModel(graph, parseOptions) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Failed to parse model.\n");
        return 1;
    }

    const std::map<gk::LumeraString, gk::LumeraString> caliOptions =
        vexo::OptionUtils::GetInstance()->GetXrlCaliOptions();
    if (gk::xrlgrphCalibration(graph, caliOptions) != 0) {
        // The graph libraries release what the failed build holds before anything else runs.
        (void)gk::xrlgrphBuildFinalize();
        VEXO_XRL_LOG_ERROR("[%s:%d]Failed to run xrlgraphCalibration.\n");
        return 1;
    }

    // The deploy model is written to the path given by --output, which Initialize has already
    // checked.
    if (vexo::Save(graph, *vexo::GetFlagStingValue("output")) != 0) {
        VEXO_XRL_LOG_ERROR("[%s:%d]Save deploy model failed.\n");
        return 1;
    }
    std::cout << "vexo_xrl generate deploy kvr success." << std::endl;
    return 0;
}
