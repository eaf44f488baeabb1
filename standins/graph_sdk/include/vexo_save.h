// Saver of the deploy model.
#ifndef VEXO_SAVE_H
#define VEXO_SAVE_H

#include <string>

#include "gk_graph.h"

namespace vexo {

// Writes the calibrated graph to path + ".kvr"; 0 on success. The file appears whole or not
// at all. This small deploy model is text, one "<key> <value>" per line after the header
// lines "kvr 1" and "graph <name>": framework, parse_option, model, weight, calibration_option,
// calibration_data, calibration_config and "calibrated yes", in the order they were learned;
// files appear as "<path> size=<bytes> fnv1a64=<hex>"; newlines and backslashes in values are
// escaped as \n and \\.
int Save(gk::Graph& graph, std::string path);

}  // namespace vexo

#endif  // VEXO_SAVE_H
