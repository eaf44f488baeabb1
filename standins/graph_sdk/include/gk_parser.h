// Model parsers of the graph libraries: each fills an empty graph from one model file of its
// framework and returns 0, or leaves the graph as it was and returns nonzero.
#ifndef GK_PARSER_H
#define GK_PARSER_H

#include <map>

#include "gk_graph.h"
#include "gk_string.h"

namespace gk {

using OptionMap = std::map<LumeraString, LumeraString>;

// A text network description (prototxt) and its binary weights (caffemodel).
int xrlgrphParseCaffe(const char* modelFile, const char* weightsFile, const OptionMap& parseOptions,
                      Graph& graph);

// A binary GraphDef (.pb).
int xrlgrphParseTensorFlow(const char* modelFile, const OptionMap& parseOptions, Graph& graph);

// A binary ModelProto (.onnx).
int xrlgrphParseONNX(const char* modelFile, const OptionMap& parseOptions, Graph& graph);

}  // namespace gk

#endif  // GK_PARSER_H
