/*
 * Implements the three model parsers. Each checks its model file's structure without loading it,
 * then records in the graph the framework, its parse options and a size-and-checksum line for each
 * input file. Caffe reads a text network description plus protobuf weights; TensorFlow and ONNX
 * read one protobuf file each. Wire checks go through CheckFields over a table of known top-level
 * fields. File stamps are collected in a scratch Graph, so the caller's graph only changes once
 * every step has passed. A graph already holding "framework" is refused.
 */
#include "gk_parser.h"

#include <set>

#include "model_files.h"
#include "sdk_trace.h"

namespace gk {

namespace {

// Tag of a graph that has been filled by a parser.
const char kFramework[] = "framework";

// Fields of the top-level message with the wire type each must have; unknown fields pass.
struct KnownField {
    uint32_t number;
    // Protobuf wire type: the tables use 0 for varint and 2 for length-delimited.
    int wireType;
    bool packable = false;  // a repeated scalar may also come packed (length-delimited)
};

bool CheckFields(const std::string& path, const KnownField* known, size_t knownCount,
                 std::set<uint32_t>& seen, std::string& why)
{
    // Every field number read goes into seen, known or not, so callers can later test which fields
    // were present.
    return graph_sdk::WalkWireFields(
        path,
        [&](uint32_t number, int wireType, std::string& reason) {
            for (size_t i = 0; i < knownCount; ++i) {
                // Example with kNet: field 4 passes as varint (0) or packed (2), field 5 fails as
                // length-delimited, and field 9 of any type passes.
                if (known[i].number == number && known[i].wireType != wireType &&
                    !(known[i].packable && wireType == 2)) {
                    reason = path + ": field " + std::to_string(number) + " has the wrong wire type";
                    return false;
                }
            }
            seen.insert(number);
            return true;
        },
        why);
}

void RecordParse(Graph& graph, const char* framework, const OptionMap& options)
{
    // "framework" goes first, then one parse_option "key=value" per option in key order.
    graph.AddAttr(kFramework, framework);
    for (const auto& option : options) {
        graph.AddAttr("parse_option", std::string(option.first.GetString()) + "=" + option.second.GetString());
    }
}

bool Stamp(Graph& graph, const char* attr, const std::string& path, std::string& why)
{
    graph_sdk::FileStamp stamp;
    if (!graph_sdk::StampFile(path, stamp, why)) {
        return false;
    }
    graph.AddAttr(attr, graph_sdk::StampText(path, stamp));
    return true;
}

int Fail(const char* parser, const std::string& why)
{
    graph_sdk::Diagnose("%s parser: %s", parser, why.c_str());
    return 1;
}

// A null or empty path, or a graph already filled by any parser, is refused before any file is
// read.
bool Usable(const char* path, const Graph& graph, std::string& why)
{
    if (path == nullptr || *path == '\0') {
        why = "no file given";
        return false;
    }
    if (graph.HasAttr(kFramework)) {
        why = "graph " + graph.GetName() + " has been filled already";
        return false;
    }
    return true;
}

}  // namespace

int xrlgrphParseCaffe(const char* modelFile, const char* weightsFile, const OptionMap& parseOptions, Graph& graph)
{
    graph_sdk::Call call("gk::xrlgrphParseCaffe");
    call.Arg(modelFile).Arg(weightsFile).Arg(parseOptions).Arg(graph.GetName());
    int forced = 0;
    if (graph_sdk::Forced("gk::xrlgrphParseCaffe", forced)) {
        return call.Done(forced);
    }
    std::string why;
    static const char* const kBlocks[] = {"layer", "layers"};
    // The prototxt must hold a top-level "layer" or "layers" block; it is checked before the
    // weight file, so its faults are reported first.
    if (!Usable(modelFile, graph, why) || !graph_sdk::CheckTextProto(modelFile, kBlocks, 2, why)) {
        return call.Done(Fail("caffe", why));
    }
    if (weightsFile == nullptr || *weightsFile == '\0') {
        return call.Done(Fail("caffe", "no weight file given"));
    }
    // NetParameter: name, layers (old style), input, input_dim, force_backward, state,
    // debug_info, input_shape, layer.
    static const KnownField kNet[] = {{1, 2}, {2, 2}, {3, 2}, {4, 0, true}, {5, 0}, {6, 2}, {7, 0}, {8, 2}, {100, 2}};
    std::set<uint32_t> seen;
    if (!CheckFields(weightsFile, kNet, sizeof kNet / sizeof kNet[0], seen, why)) {
        return call.Done(Fail("caffe", why));
    }
    // Either the new-style layer field or the old-style layers field is enough.
    if (seen.count(100) == 0 && seen.count(2) == 0) {
        return call.Done(Fail("caffe", std::string(weightsFile) + " holds no layer"));
    }
    Graph parsed(graph.GetName().c_str());
    // Both stamps must succeed before graph is touched, and they land as model then weight after
    // the parse options.
    if (!Stamp(parsed, "model", modelFile, why) || !Stamp(parsed, "weight", weightsFile, why)) {
        return call.Done(Fail("caffe", why));
    }
    RecordParse(graph, "caffe", parseOptions);
    for (const auto& attr : parsed.Attrs()) {
        graph.AddAttr(attr.first, attr.second);
    }
    return call.Done(0);
}

int xrlgrphParseTensorFlow(const char* modelFile, const OptionMap& parseOptions, Graph& graph)
{
    graph_sdk::Call call("gk::xrlgrphParseTensorFlow");
    call.Arg(modelFile).Arg(parseOptions).Arg(graph.GetName());
    int forced = 0;
    if (graph_sdk::Forced("gk::xrlgrphParseTensorFlow", forced)) {
        return call.Done(forced);
    }
    std::string why;
    if (!Usable(modelFile, graph, why)) {
        return call.Done(Fail("tensorflow", why));
    }
    // GraphDef: node, library, version, versions, debug_info; nothing else.
    static const KnownField kGraphDef[] = {{1, 2}, {2, 2}, {3, 0}, {4, 2}, {5, 2}};
    std::set<uint32_t> seen;
    if (!CheckFields(modelFile, kGraphDef, sizeof kGraphDef / sizeof kGraphDef[0], seen, why)) {
        return call.Done(Fail("tensorflow", why));
    }
    // Once the first test passes, seen holds 1 and so is non-empty when rbegin is read. A largest
    // number above 5 means a field outside the GraphDef table.
    if (seen.count(1) == 0 || *seen.rbegin() > 5) {
        return call.Done(Fail("tensorflow", std::string(modelFile) + " is not a GraphDef with nodes"));
    }
    Graph parsed(graph.GetName().c_str());
    if (!Stamp(parsed, "model", modelFile, why)) {
        return call.Done(Fail("tensorflow", why));
    }
    RecordParse(graph, "tensorflow", parseOptions);
    // parsed holds exactly one attribute, the "model" stamp added by Stamp.
    graph.AddAttr(parsed.Attrs().front().first, parsed.Attrs().front().second);
    return call.Done(0);
}

int xrlgrphParseONNX(const char* modelFile, const OptionMap& parseOptions, Graph& graph)
{
    graph_sdk::Call call("gk::xrlgrphParseONNX");
    call.Arg(modelFile).Arg(parseOptions).Arg(graph.GetName());
    int forced = 0;
    if (graph_sdk::Forced("gk::xrlgrphParseONNX", forced)) {
        return call.Done(forced);
    }
    std::string why;
    if (!Usable(modelFile, graph, why)) {
        return call.Done(Fail("onnx", why));
    }
    // ModelProto: ir_version, producer_name, producer_version, domain, model_version,
    // doc_string, graph, opset_import, metadata_props, training_info, functions.
    static const KnownField kModel[] = {{1, 0}, {2, 2}, {3, 2}, {4, 2}, {5, 0}, {6, 2},
                                        {7, 2}, {8, 2}, {14, 2}, {20, 2}, {25, 2}};
    std::set<uint32_t> seen;
    if (!CheckFields(modelFile, kModel, sizeof kModel / sizeof kModel[0], seen, why)) {
        return call.Done(Fail("onnx", why));
    }
    // Only ir_version and graph are required; unknown field numbers pass, as in every parser here.
    if (seen.count(1) == 0 || seen.count(7) == 0) {
        return call.Done(Fail("onnx", std::string(modelFile) + " is not a ModelProto with ir_version and graph"));
    }
    Graph parsed(graph.GetName().c_str());
    if (!Stamp(parsed, "model", modelFile, why)) {
        return call.Done(Fail("onnx", why));
    }
    RecordParse(graph, "onnx", parseOptions);
    graph.AddAttr(parsed.Attrs().front().first, parsed.Attrs().front().second);
    return call.Done(0);
}

}  // namespace gk
