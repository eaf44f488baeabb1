// Graph calibration of the graph libraries.
#ifndef GK_CALIBRATION_H
#define GK_CALIBRATION_H

#include <map>

#include "gk_graph.h"
#include "gk_string.h"

namespace gk {

// Calibrates a parsed graph in place from the options: inputDataDir (comma-separated float32
// files), input_shape ("name:d1,d2,...;..."), configFile (optional). 0 on success.
int xrlgrphCalibration(Graph& graph, const std::map<LumeraString, LumeraString>& options);

// Releases what a build left behind; safe to call at any time.
int xrlgrphBuildFinalize();

}  // namespace gk

#endif  // GK_CALIBRATION_H
