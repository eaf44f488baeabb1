// Saver of the deploy model.
#ifndef VEXO_SAVE_H
#define VEXO_SAVE_H

#include <string>

#include "gk_graph.h"

namespace vexo {

// Writes the calibrated graph to path + ".kvr"; 0 on success. The file appears whole or not
// at all.
int Save(gk::Graph& graph, std::string path);

}  // namespace vexo

#endif  // VEXO_SAVE_H
