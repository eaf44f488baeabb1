// Model parsing of vexo_xrl: the parser that --framework selects fills the graph.
#ifndef VEXO_XRL_PARSE_MODEL_H
#define VEXO_XRL_PARSE_MODEL_H

#include <map>

#include "gk_graph.h"
#include "gk_string.h"

namespace vexo {

// 0, or 74000 when the parser failed or the framework has no parser.
int ParseModel(gk::Graph& graph, const std::map<gk::LumeraString, gk::LumeraString>& parseOptions);

}  // namespace vexo

#endif  // VEXO_XRL_PARSE_MODEL_H
