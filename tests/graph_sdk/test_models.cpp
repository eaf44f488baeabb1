// The stand-in parsers, calibration and saver on small hand-made files.
#include <string>

#include <gtest/gtest.h>

#include "gk_calibration.h"
#include "gk_graph.h"
#include "gk_parser.h"
#include "sdk_scratch.h"
#include "vexo_save.h"

namespace {

using gk::OptionMap;

// Fixtures are raw protobuf wire bytes built from the helpers, nesting messages through
// length-delimited fields.
const std::string kNode = LenField(1, "x") + LenField(2, "Placeholder");
const std::string kGraphDef = LenField(1, kNode) + LenField(4, VarintField(1, 27));
const std::string kOnnx = VarintField(1, 7) + LenField(7, LenField(2, "g")) + LenField(8, VarintField(2, 13));
// The prototxt puts "layer {" inside a comment and a brace inside a quoted name, so counting
// braces without skipping comments and strings would misread it.
const std::string kPrototxt = "name: \"n\"  # layer {\nlayer {\n  name: \"a{\" type: \"ReLU\"\n}\n";
const std::string kCaffemodel = LenField(1, "n") + LenField(100, LenField(1, "a"));

int ParseTf(const std::string& path, gk::Graph& graph)
{
    return gk::xrlgrphParseTensorFlow(path.c_str(), OptionMap{}, graph);
}

int ParseOnnx(const std::string& path, gk::Graph& graph)
{
    return gk::xrlgrphParseONNX(path.c_str(), OptionMap{}, graph);
}

TEST(Parsers, EachAcceptsItsFrameworkAndRejectsTheOthers)
{
    SdkScratch dir;
    const std::string pb = dir.Write("m.pb", kGraphDef);
    const std::string onnx = dir.Write("m.onnx", kOnnx);
    const std::string prototxt = dir.Write("m.prototxt", kPrototxt);
    const std::string caffemodel = dir.Write("m.caffemodel", kCaffemodel);
    struct Case {
        const char* name;
        int framework;  // 0 caffe, 3 tf, 5 onnx
        std::string model;
        std::string weight;
        bool accepted;
    };
    // Each parser must refuse the other frameworks' files; missing, empty, directory and truncated
    // paths; oversized varints; group wire type; field zero; and, for tf only, an unknown field,
    // while onnx skips unknown fields. The caffe weight must be binary with layers, and the
    // prototxt must have a real, balanced layer block with no NUL.
    const Case cases[] = {
        {"tf", 3, pb, "", true},
        {"onnx as tf", 3, onnx, "", false},
        {"prototxt as tf", 3, prototxt, "", false},
        {"onnx", 5, onnx, "", true},
        {"tf as onnx", 5, pb, "", false},
        {"caffemodel as onnx", 5, caffemodel, "", false},
        {"caffe", 0, prototxt, caffemodel, true},
        {"caffe with packed input_dim", 0, prototxt, kCaffemodel + LenField(4, Varint(1) + Varint(3)), true},
        {"caffe weight is text", 0, prototxt, prototxt, false},
        {"caffe model is binary", 0, pb, caffemodel, false},
        {"caffe weight without layers", 0, prototxt, LenField(1, "n"), false},
        {"caffe without weight", 0, prototxt, "", false},
        {"tf missing", 3, dir.Path("absent.pb"), "", false},
        {"tf directory", 3, dir.path(), "", false},
        {"tf empty", 3, "", "", false},
        {"tf empty file", 3, dir.Write("empty.pb", ""), "", false},
        {"tf truncated length", 3, dir.Write("t1.pb", Varint(1 << 3 | 2) + Varint(10) + "ab"), "", false},
        {"tf truncated varint", 3, dir.Write("t2.pb", VarintField(3, 1) + std::string(1, '\x18') + "\x80"), "", false},
        {"tf varint too long", 3, dir.Write("t3.pb", VarintField(3, 1) + std::string(11, '\xff')), "", false},
        {"tf group wire type", 3, dir.Write("t4.pb", kGraphDef + Varint(2 << 3 | 3)), "", false},
        {"tf field zero", 3, dir.Write("t5.pb", kGraphDef + std::string(1, '\x02') + Varint(0)), "", false},
        {"tf unknown field", 3, dir.Write("t6.pb", kGraphDef + LenField(9, "x")), "", false},
        {"onnx without graph", 5, dir.Write("t7.onnx", VarintField(1, 7)), "", false},
        {"onnx with unknown fields", 5, dir.Write("t8.onnx", kOnnx + LenField(99, "future")), "", true},
        {"prototxt unbalanced", 0, dir.Write("u1.prototxt", "layer {\n"), caffemodel, false},
        {"prototxt layer only in a comment or string", 0,
         dir.Write("u2.prototxt", "# layer {}\nname: \"layer {}\"\n"), caffemodel, false},
        {"prototxt old style layers", 0, dir.Write("u3.prototxt", "layers{name:\"a\"}"), caffemodel, true},
        {"prototxt with a NUL", 0, dir.Write("u4.prototxt", std::string("layer {}\0", 9)), caffemodel, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gk::Graph graph("origin");
        // A weight that is empty or starts with '/' is already a path; any other text is written
        // to w.bin, so rows can give weight bytes inline.
        const std::string weight = c.weight.empty() || c.weight[0] == '/' ? c.weight : dir.Write("w.bin", c.weight);
        int result = -1;
        if (c.framework == 0) {
            result = gk::xrlgrphParseCaffe(c.model.c_str(), weight.c_str(), OptionMap{}, graph);
        } else if (c.framework == 3) {
            result = ParseTf(c.model, graph);
        } else {
            result = ParseOnnx(c.model, graph);
        }
        EXPECT_EQ(result == 0, c.accepted);
        // A refused parse must leave both attributes unset, showing the graph was not half-filled.
        EXPECT_EQ(graph.HasAttr("framework"), c.accepted);  // a rejected parse leaves the graph alone
        EXPECT_EQ(graph.HasAttr("model"), c.accepted);
    }
}

TEST(Parsers, AGraphIsFilledOnceAndNullPathsAreRejected)
{
    SdkScratch dir;
    const std::string pb = dir.Write("m.pb", kGraphDef);
    gk::Graph graph("origin");
    ASSERT_EQ(ParseTf(pb, graph), 0);
    // A graph that already holds a parse is refused a second one.
    EXPECT_NE(ParseTf(pb, graph), 0);
    gk::Graph other("other");
    EXPECT_NE(gk::xrlgrphParseTensorFlow(nullptr, OptionMap{}, other), 0);
    EXPECT_NE(gk::xrlgrphParseCaffe(nullptr, nullptr, OptionMap{}, other), 0);
}

OptionMap Calibration(const std::string& data, const std::string& shape)
{
    OptionMap options;
    options[gk::LumeraString("inputDataDir")] = gk::LumeraString(data.c_str());
    options[gk::LumeraString("input_shape")] = gk::LumeraString(shape.c_str());
    return options;
}

TEST(Calibration, DataMustBeWholeFloat32BatchesOfEachInputsShape)
{
    SdkScratch dir;
    const std::string pb = dir.Write("m.pb", kGraphDef);
    const std::string d48 = dir.Write("d48.bin", std::string(48, '\1'));
    const std::string d96 = dir.Write("d96.bin", std::string(96, '\1'));
    const std::string d8 = dir.Write("d8.bin", std::string(8, '\1'));
    const std::string d6 = dir.Write("d6.bin", std::string(6, '\1'));
    const std::string d0 = dir.Write("d0.bin", "");
    struct Case {
        std::string data;
        std::string shape;
        bool accepted;
    };
    // 48 bytes are 12 float32 values, exactly one batch of 1*2*2*3; 96 are two batches, while
    // 1*2*2*4 needs 64 bytes per batch. Comma-separated files each need a shape, separated by
    // semicolons: a:12 takes 48 bytes, b:2 takes 8. With no shape, any non-empty whole count of
    // floats passes, so 6 bytes and 0 bytes fail. Zero, negative or missing dimensions, a missing
    // input name and a product that overflows are refused.
    const Case cases[] = {
        {d48, "input:1,2,2,3", true},
        {d96, "input:1,2,2,3", true},   // two batches
        {d48, "input:1,2,2,4", false},
        {d48 + "," + d8, "a:12;b:2", true},
        {d48 + "," + d8, "a:12", false},  // one shape for two files
        {d48, "", true},
        {d6, "", false},
        {d0, "", false},
        {d48, "input:1,0,2,3", false},
        {d48, "input:1,-2,2,3", false},
        {d48, "input:1,,2", false},
        {d48, "1,2,2,3", false},
        {d48, "input:99999999999,99999999999,99999999999", false},
        {dir.Path("absent"), "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data + " " + c.shape);
        gk::Graph graph("origin");
        // Each row calibrates a freshly parsed graph; the unparsed graph after the loop shows
        // parsing is required first.
        ASSERT_EQ(ParseTf(pb, graph), 0);
        EXPECT_EQ(gk::xrlgrphCalibration(graph, Calibration(c.data, c.shape)) == 0, c.accepted);
        EXPECT_EQ(graph.HasAttr("calibrated"), c.accepted);
    }
    gk::Graph empty("origin");
    EXPECT_NE(gk::xrlgrphCalibration(empty, Calibration(d48, "")), 0);
}

TEST(Save, WritesTheCalibratedGraphBesideTheGivenPathWhole)
{
    SdkScratch dir;
    const std::string pb = dir.Write("m.pb", kGraphDef);
    const std::string data = dir.Write("d.bin", std::string(48, '\0'));
    gk::Graph graph("origin");
    // Save refuses a graph that is not parsed and then one that is parsed but not calibrated.
    EXPECT_NE(vexo::Save(graph, dir.Path("early")), 0);  // nothing parsed
    ASSERT_EQ(ParseTf(pb, graph), 0);
    EXPECT_NE(vexo::Save(graph, dir.Path("early")), 0);  // not calibrated
    // The newline in the shape option is written escaped as \n in the saved text below.
    ASSERT_EQ(gk::xrlgrphCalibration(graph, Calibration(data, "in\nput:12")), 0);

    // A path whose parent directory is missing is refused.
    EXPECT_NE(vexo::Save(graph, dir.Path("no/such/dir/model")), 0);
    ASSERT_EQ(vexo::Save(graph, dir.Path("model")), 0);
    const std::string text = SdkScratch::Read(dir.Path("model.kvr"));
    // FNV-1a 64 of the 48 zero bytes, worked out independently of the saver
    unsigned long long hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 48; ++i) {
        hash = hash * 0x100000001b3ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", hash);
    EXPECT_NE(text.find("calibration_data " + data + " size=48 fnv1a64=" + hex + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("calibration_option input_shape=in\\nput:12\n"), std::string::npos) << text;
    // rfind starting at 0 tests that the file begins with these header lines.
    EXPECT_EQ(text.rfind("kvr 1\ngraph origin\nframework tensorflow\n", 0), 0u);
    // only the deploy model is left behind
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // A name containing ".tmp" counts 100, so any leftover temporary file breaks the count of
        // 3: m.pb, d.bin and model.kvr.
        entries += entry.path().filename().string().find(".tmp") != std::string::npos ? 100 : 1;
    }
    EXPECT_EQ(entries, 3u);
}

}  // namespace
