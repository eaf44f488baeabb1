/*
 * Reads the model, weight and framework flags and hands them to the graph parser that the
 * framework number selects, passing the caller's parse options through. Every failure, whether the
 * parser's or an unknown framework's, is logged and returns kXrlParamInvalid.
 */
#include "parse_model.h"

#include <string>

#include "gk_parser.h"
#include "option_utils.h"
#include "vexo_flags.h"
#include "xrl_log.h"

namespace vexo {

int ParseModel(gk::Graph& graph, const std::map<gk::LumeraString, gk::LumeraString>& parseOptions)
{
    // Copies of the flag values, so later changes to the flags do not affect this parse.
    const std::string model = *GetFlagStingValue("model");
    const std::string weight = *GetFlagStingValue("weight");
    const int32_t framework = *GetFlagInt32Value("framework");

    switch (framework) {
        case 0:
            // Only the Caffe parser takes the weight file; TensorFlow and ONNX read the model
            // alone.
            if (gk::xrlgrphParseCaffe(model.c_str(), weight.c_str(), parseOptions, graph) != 0) {
                VEXO_XRL_LOG_ERROR("[%s:%d]Generate graph from caffe origin model failed.\n");
                return kXrlParamInvalid;
            }
            return 0;
        case 3:
            if (gk::xrlgrphParseTensorFlow(model.c_str(), parseOptions, graph) != 0) {
                VEXO_XRL_LOG_ERROR("[%s:%d]Generate graph from tf origin model failed.\n");
                return kXrlParamInvalid;
            }
            return 0;
        case 5:
            if (gk::xrlgrphParseONNX(model.c_str(), parseOptions, graph) != 0) {
                VEXO_XRL_LOG_ERROR("[%s:%d]Generate graph from onnx origin model failed.\n");
                return kXrlParamInvalid;
            }
            return 0;
        // Any other value, such as 1, returns the same code as a parser failure, so callers cannot
        // tell the two apart.
        default:
            VEXO_XRL_LOG_ERROR("[%s:%d]Not implement.\n");
            return kXrlParamInvalid;
    }
}

}  // namespace vexo
