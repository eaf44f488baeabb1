// Record model: the text it writes, the text it accepts, and the file functions.
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "proto_simulator.h"
#include "record_test_util.h"
#include "stdout_capture.h"
#include "vexo_status.h"

namespace {

using vexo_tf::InnerData;

// Parses text through a file, as every user of the model does.
int ParseText(const std::string& text, InnerData& tree)
{
    // The temporary directory is removed on return; the parsed tree does not depend on the file
    // afterwards.
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteText(path, text);
    return vexo_tf::ParseRecordFile(path, tree);
}

// Parses and then dumps, so the result is the model's own text for what it read. The EXPECT
// reports a failed parse with the input.
std::string Normalise(const std::string& text)
{
    InnerData tree;
    EXPECT_EQ(ParseText(text, tree), 0) << text;
    return tree.Dump();
}

std::string OneValueBlock(const std::string& lines)
{
    return "record {\n  key: \"L\"\n  value {\n" + lines + "  }\n}\n";
}

// 0.1f is written with nine significant digits as 0.100000001. The pruning block is added before
// the record, yet it is dumped after it.
TEST(RecordFormat, GoldenExample)
{
    const std::string golden =
        "record {\n"
        "  key: \"conv1\"\n"
        "  value {\n"
        "    scale_d: 0.100000001\n"
        "    offset_d: -3\n"
        "    scale_w: 0.5\n"
        "    scale_w: 0.25\n"
        "    offset_w: 0\n"
        "    offset_w: 0\n"
        "    dst_type: \"INT8\"\n"
        "  }\n"
        "}\n"
        "prune_record {x}\n";

    InnerData tree;
    vexo_tf::RecordDataPrune prune("prune_record", vexo_tf::FIELD_TYPE_REPEATED_MESSAGE, 0);
    std::string body = "x";
    // The body "x" is stored as given and written back between braces as "prune_record {x}".
    prune.AddData("prune_record", body);
    ASSERT_EQ(tree.AddData("prune_record", &prune), 0);
    // The record belongs to the tree; the test only keeps the pointer.
    vexo_tf::RecordData* record = tree.AddRecord();
    ASSERT_NE(record, nullptr);
    record->SetKey("conv1");
    const vexo_tf::ValueData* value = record->Value();
    value->SetScaleD(0.1f);
    value->SetOffsetD(-3);
    value->AddScaleW(0.5f);
    value->AddScaleW(0.25f);
    value->AddOffsetW(0);
    value->AddOffsetW(0);
    value->SetDstType("INT8");
    EXPECT_EQ(tree.Dump(), golden);
    // The golden text must be a fixed point: parsed and dumped again, it comes back unchanged.
    EXPECT_EQ(Normalise(golden), golden);
}

TEST(RecordFormat, EmptyTreeAndEmptyFile)
{
    InnerData tree;
    EXPECT_EQ(tree.Dump(), "");
    EXPECT_EQ(ParseText("", tree), 0);
    EXPECT_EQ(tree.RecordSize(), 0u);
    // An index past the end gives nullptr rather than failing.
    EXPECT_EQ(tree.GetRecord(0), nullptr);
    // Text made only of white space reads as zero records.
    EXPECT_EQ(ParseText(" \r\n\t\n", tree), 0);
    EXPECT_EQ(tree.RecordSize(), 0u);

    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteText(path, "record {\n  key: \"old\"\n}\n");
    // An empty tree still replaces the old content with an empty file rather than leaving the file
    // as it was.
    ASSERT_EQ(vexo_tf::WriteToRecordFile(tree, path), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(ReadText(path), "");
}

// Floats are written with nine significant digits and trailing zeros dropped: 3 becomes "3" and
// 1e-5 becomes "9.99999975e-06". Infinities and NaN are written in lowercase.
TEST(RecordFormat, NumberTextsWritten)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, "0.100000001"}, {1e-5f, "9.99999975e-06"}, {3.0f, "3"}, {-0.0f, "-0"},
        {1e20f, "1.00000002e+20"}, {FLT_MAX, "3.40282347e+38"}, {inf, "inf"}, {-inf, "-inf"},
        {std::nanf(""), "nan"},
    };
    for (const Case& c : cases) {
        InnerData tree;
        vexo_tf::RecordData* record = tree.AddRecord();
        record->SetKey("L");
        record->Value()->SetScaleD(c.value);
        EXPECT_EQ(tree.Dump(), OneValueBlock(std::string("    scale_d: ") + c.text + "\n")) << c.text;
    }

    InnerData tree;
    vexo_tf::RecordData* record = tree.AddRecord();
    record->SetKey("L");
    record->Value()->SetOffsetD(-3);
    // shift_bit keeps the full unsigned 64-bit range, and cluster keeps the full int range down to
    // INT_MIN.
    record->Value()->AddShiftBit(18446744073709551615ul);
    record->Value()->AddCluster(INT_MIN);
    record->Value()->AddTensorBalanceFactor(0.1f);
    EXPECT_EQ(tree.Dump(), OneValueBlock("    offset_d: -3\n"
                                         "    shift_bit: 18446744073709551615\n"
                                         "    cluster: -2147483648\n"
                                         "    tensor_balance_factor: 0.100000001\n"));
}

// The number texts do not follow the C library's numeric locale: a decimal comma would
// read back as a truncated number.
TEST(RecordFormat, NumberTextsIgnoreTheNumericLocale)
{
    // The locale name is copied because the string setlocale returns can be overwritten by the
    // next setlocale call.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // Hosts without this locale installed skip the test instead of failing it.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma here";
    }
    InnerData tree;
    vexo_tf::RecordData* record = tree.AddRecord();
    record->SetKey("L");
    record->Value()->SetScaleD(0.1f);
    record->Value()->AddScaleW(2.5f);
    record->Value()->AddTensorBalanceFactor(1e-5f);
    // The dump runs while the decimal-comma locale is active.
    const std::string dumped = tree.Dump();
    // The locale is restored before the comparison, so a failing EXPECT does not leave it changed
    // for later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(dumped, OneValueBlock("    scale_d: 0.100000001\n    scale_w: 2.5\n"
                                    "    tensor_balance_factor: 9.99999975e-06\n"));
}

// A value line as read, and the line the model writes for what it read.
TEST(RecordFormat, NumberTextsRead)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // On reading, floats that are NaN, infinite or not numbers become 0, and values out of range
    // clamp to ±FLT_MAX. Text after a leading number is ignored. Ints saturate at the int32 limits
    // and drop fractions. shift_bit wraps -1 and saturates above 2^64 - 1. skip_fusion is true
    // only for the exact text "true".
    const Case cases[] = {
        {"scale_d: nan", "scale_d: 0"},
        {"scale_d: inf", "scale_d: 0"},
        {"scale_d: abc", "scale_d: 0"},
        {"scale_d: 1e39", "scale_d: 3.40282347e+38"},
        {"scale_d: -1e39", "scale_d: -3.40282347e+38"},
        {"scale_d: 1.5abc", "scale_d: 1.5"},
        {"scale_d: 0.100000001", "scale_d: 0.100000001"},
        {"offset_d: 99999999999", "offset_d: 2147483647"},
        {"offset_d: -99999999999", "offset_d: -2147483648"},
        {"offset_d: 3.7", "offset_d: 3"},
        {"offset_d: x1", "offset_d: 0"},
        {"shift_bit: -1", "shift_bit: 18446744073709551615"},
        {"shift_bit: 18446744073709551616", "shift_bit: 18446744073709551615"},
        {"cluster: -7", "cluster: -7"},
        {"skip_fusion: true", "skip_fusion: true"},
        {"skip_fusion: True", "skip_fusion: false"},
        {"skip_fusion: 1", "skip_fusion: false"},
        {"dst_type: \"INT8\"", "dst_type: \"INT8\""},
        {"dst_type: b", "dst_type: \"b\""},
        {"scale_d { 2 }", "scale_d: 2"},
        {"scale_w:7", "scale_w: 7"},
    };
    for (const Case& c : cases) {
        const std::string in = OneValueBlock(std::string("    ") + c.in + "\n");
        EXPECT_EQ(Normalise(in), OneValueBlock(std::string("    ") + c.out + "\n")) << c.in;
    }
}

// A string value is the text between its first and last double quote. A text that
// would not read back once written between quotes is refused: white space, or quotes
// that leave a brace outside them or do not pair up (a lone quote in a file also upsets
// the brace count, see RejectedText).
TEST(RecordFormat, StringValues)
{
    struct Case {
        const char* body;
        int status;
        const char* text;
    };
    // The string is the text between the first and the last quote, so "a\"b\"c" gives "b" and a
    // single quote gives what follows it. Three quotes leave an unpaired quote inside and are
    // refused. White space around or inside the value is refused.
    const Case cases[] = {
        {"\"INT8\"", 0, "INT8"},
        {"\"a", 0, "a"},
        {"b", 0, "b"},
        {"a\"b\"c", 0, "b"},
        {"\"x\"y\"z\"", 0, "x\"y\"z"},
        {"\"{\"", 0, "{"},
        {"\"\x01\"", 0, "\x01"},
        {"\"\"", 0, ""},
        {"\"x\"y\"", util::UNKNOWN_FIELD, ""},
        {"\"a\"{\"b\"", util::UNKNOWN_FIELD, ""},
        {" a ", util::UNKNOWN_FIELD, ""},
        {" \"x y\" ", util::UNKNOWN_FIELD, ""},
        {"\"a\nb\"", util::UNKNOWN_FIELD, ""},
        {"\"a\tb\"", util::UNKNOWN_FIELD, ""},
    };
    for (const Case& c : cases) {
        // The proto parses one field body into the data node given to it. On failure the node is
        // left with an empty text.
        vexo_tf::StringProto proto("dst_type", 2);
        vexo_tf::StringData data("dst_type", vexo_tf::FIELD_TYPE_STRING, 2);
        EXPECT_EQ(proto.Parse(c.body, data), c.status) << c.body;
        EXPECT_EQ(data.GetData(), c.text) << c.body;
        // An empty text is as good as no line: the field is not set.
        EXPECT_EQ(data.HasValue(), *c.text != '\0') << c.body;
    }
}

// Whatever the parser accepts, the writer writes back as text that parses to the same
// model; what it could not write back is refused with 14 before any writer sees it.
TEST(RecordFormat, AcceptedTextIsWrittenBackAsRead)
{
    struct Case {
        const char* what;
        std::string in;
        int status;
    };
    const Case cases[] = {
        {"pruning block in field form, braces unpaired", "prune_record: {\n", util::UNKNOWN_FIELD},
        {"pruning block in field form, lone quote", "prune_record: \"\n", util::UNKNOWN_FIELD},
        {"pruning block in field form, closing brace first", "prune_record: }{\n", util::UNKNOWN_FIELD},
        {"pruning block in field form, paired", "prune_record: a{\"}\"}\n", 0},
        {"pruning block with quoted braces", "prune_record {\"}\" { \"{\" }}\n", 0},
        {"key in message form with blanks", "record {\n  key { a b }\n}\n", util::UNKNOWN_FIELD},
        {"key in message form, padded", "record {\n  key { a }\n}\n", util::UNKNOWN_FIELD},
        {"key in message form, quoted", "record {\n  key { \"a\" }\n}\n", 0},
        {"key with a line feed", "record {\n  key { \"a\nb\" }\n}\n", util::UNKNOWN_FIELD},
        {"key with a brace outside its quotes", "record {\n  key { \"a\"{\"b\" } }\n}\n", util::UNKNOWN_FIELD},
        {"key with paired inner quotes", "record {\n  key: \"x\"y\"z\"\n}\n", 0},
        {"key without quotes", "record {\n  key: ab\n}\n", 0},
        {"key around a quoted brace", "record {\n  key: x\"}\"y\n}\n", 0},
        {"empty key reads as no key", "record {\n  key: \"\"\n}\n", 0},
        {"dst_type block with a blank", "record {\n  value {\n    dst_type { \"x y\" }\n  }\n}\n",
            util::UNKNOWN_FIELD},
        {"control characters are kept", "record {\n  key: \"a\x01\x7f\"\n}\n", 0},
        {"numbers in message form", "record {\n  value {\n    scale_d { 1e39 }\n    shift_bit { -1 }\n  }\n}\n", 0},
    };
    for (const Case& c : cases) {
        InnerData tree;
        // The parser prints its errors to stdout; capturing them keeps the test output clean while
        // the status is still checked.
        auto [status, out] = CaptureStdout([&] { return ParseText(c.in, tree); });
        ASSERT_EQ(status, c.status) << c.what;
        if (status != 0) {
            continue;
        }
        // The first dump is parsed again. It must dump to the same text and give the same keys, so
        // the written form is a fixed point of read and write.
        const std::string once = tree.Dump();
        InnerData again;
        ASSERT_EQ(ParseText(once, again), 0) << c.what << "\n" << once;
        EXPECT_EQ(again.Dump(), once) << c.what;
        ASSERT_EQ(again.RecordSize(), tree.RecordSize()) << c.what;
        for (uint64_t i = 0; i < tree.RecordSize(); ++i) {
            // HasKey is compared as well as Key, so an empty key that reads as no key must stay
            // that way after the round trip.
            EXPECT_EQ(again.GetRecord(i)->HasKey(), tree.GetRecord(i)->HasKey()) << c.what;
            EXPECT_EQ(again.GetRecord(i)->Key(), tree.GetRecord(i)->Key()) << c.what;
        }
    }
}

// Random texts in the shape of record files: each element in field or message form,
// the values drawn from texts that stress quotes, braces and white space. Every text
// the parser accepts must survive a write and a second read unchanged.
class RecordTextGenerator {
public:
    // A fixed seed gives mt19937 the same sequence, so every run tests the same texts.
    explicit RecordTextGenerator(unsigned seed) : rng_(seed) {}

    std::string File()
    {
        std::string text;
        // Below(4) is 0 to 3, so each file holds 1 to 4 top-level elements. About one in four of
        // them is a pruning block.
        for (int n = Below(4); n >= 0; --n) {
            text += Element(Below(4) == 0 ? "prune_record" : "record");
        }
        return text;
    }

private:
    // Builds one element recursively. "record" and "value" get 1 to 3 children drawn from their
    // child lists, and any other name gets a value from kValues padded with random white space.
    std::string Element(const std::string& name)
    {
        static const char* const kValues[] = {"1", "-1", "1e39", "nan", "true", "\"a\"", "\"a b\"", "\"x\"y\"",
            "\"x\"y\"z\"", "\"\"", "a{", "}", "{", "\"", "\"}\"", "\"a\"{\"b\"", "{}", "a\"", "\x01"};
        static const char* const kBlanks[] = {" ", "", "\n", "\t", "\r\n", "  "};
        const std::string blank = kBlanks[Below(6)];
        std::string body;
        if (name == "record" || name == "value") {
            const char* const* children = name == "record" ? kRecordChildren : kValueChildren;
            // The counts 2 and 5 must match the lengths of kRecordChildren and kValueChildren, or
            // the draw would read past their ends.
            const int count = name == "record" ? 2 : 5;
            for (int n = Below(3); n >= 0; --n) {
                body += Element(children[Below(count)]);
            }
        } else {
            body = std::string(kBlanks[Below(6)]) + kValues[Below(19)] + kBlanks[Below(6)];
        }
        // Messages in field form and fields in message form are both readable.
        if (Below(3) == 0) {
            return name + ":" + blank + kValues[Below(19)] + "\n";
        }
        return name + blank + "{" + body + "}" + kBlanks[Below(6)];
    }
    // Returns 0 to n-1 from the generator's next output.
    int Below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    static constexpr const char* kRecordChildren[] = {"key", "value"};
    static constexpr const char* kValueChildren[] = {"scale_d", "scale_w", "shift_bit", "dst_type", "skip_fusion"};
    std::mt19937 rng_;
};

TEST(RecordFormat, GeneratedFilesRoundTrip)
{
    // Each round uses a fresh InnerProto with Init called before Parse. The second read uses its
    // own proto, so nothing left from the first parse can help it.
    RecordTextGenerator generator(14);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = generator.File();
        vexo_tf::InnerProto proto;
        ASSERT_EQ(proto.Init(), 0);
        InnerData tree;
        // Texts the parser refuses are skipped; only accepted ones carry the property.
        if (proto.Parse(text, tree) != 0) {
            continue;
        }
        ++accepted;
        const std::string once = tree.Dump();
        vexo_tf::InnerProto reader;
        ASSERT_EQ(reader.Init(), 0);
        InnerData again;
        ASSERT_EQ(reader.Parse(once, again), 0) << "accepted:\n" << text << "\nwritten:\n" << once;
        ASSERT_EQ(again.Dump(), once) << "accepted:\n" << text;
    }
    // Enough texts must pass the parser for the property to say something.
    EXPECT_GT(accepted, 1000);
}

TEST(RecordFormat, DumpOfAParseIsStable)
{
    const std::string text =
        "prune_record { keep \"me\" }\n"
        "record {\n  key: \"a\"\n  value {\n    scale_d: 0.3\n    scale_w: 1e-7\n    shift_bit: 3\n"
        "    skip_fusion: true\n    tensor_balance_factor: 2.5\n  }\n}\n"
        "record {\n  key: \"b\"\n}\n";
    // Parsing changes the text: the pruning block moves behind the records with its body kept
    // verbatim, 0.3 becomes 0.300000012, and record "b" gains an empty value block. A second parse
    // must change nothing more.
    const std::string once = Normalise(text);
    EXPECT_EQ(Normalise(once), once);
    EXPECT_EQ(once,
        "record {\n  key: \"a\"\n  value {\n    scale_d: 0.300000012\n    scale_w: 1.00000001e-07\n"
        "    shift_bit: 3\n    skip_fusion: true\n    tensor_balance_factor: 2.5\n  }\n}\n"
        "record {\n  key: \"b\"\n  value {\n  }\n}\n"
        "prune_record { keep \"me\" }\n");
}

TEST(RecordFormat, KeyAndValueOfParsedRecords)
{
    InnerData tree;
    ASSERT_EQ(ParseText("record {\n  value {\n    scale_w: 1\n    scale_w: 2\n  }\n}\n"
                        "record {\n  key: \"b\"\n}\n",
                  tree),
        0);
    ASSERT_EQ(tree.RecordSize(), 2u);
    EXPECT_FALSE(tree.GetRecord(0)->HasKey());
    // GetChild returns the base node type, so it is cast to reach the list accessors.
    auto* scaleW = dynamic_cast<vexo_tf::FloatListData*>(tree.GetRecord(0)->Value()->GetChild("scale_w"));
    ASSERT_NE(scaleW, nullptr);
    EXPECT_EQ(scaleW->GetSize(), 2u);
    EXPECT_EQ(scaleW->GetData(1), 2.0f);
    // Index 2 is past the two stored elements and reads as 0 rather than failing.
    EXPECT_EQ(scaleW->GetData(2), 0.0f);
    EXPECT_TRUE(tree.GetRecord(1)->HasKey());
    EXPECT_EQ(tree.GetRecord(1)->Key(), "b");

    // New records go behind the ones read.
    tree.AddRecord()->SetKey("c");
    EXPECT_EQ(tree.GetRecord(2)->Key(), "c");
    const std::string dumped = tree.Dump();
    const std::string tail = "record {\n  key: \"c\"\n}\n";
    ASSERT_GT(dumped.size(), tail.size());
    // The record added in code has no value block in the dump, unlike the records read from text,
    // which all get one.
    EXPECT_EQ(dumped.substr(dumped.size() - tail.size()), tail);
}

// Unknown names and text the scanner cannot consume both fail with 14: the text is
// neither dropped nor rewritten.
TEST(RecordFormat, RejectedText)
{
    // Every text here must give UNKNOWN_FIELD. The list covers unknown names, comments, a stray
    // brace, an unclosed brace, a trailing name, a value that runs into a brace, a missing colon
    // or value, a blank in a key and a lone quote.
    const char* cases[] = {
        "foo {\n}\n",
        "# comment\nrecord {\n}\n",
        "record {\n  key: \"a\"\n  value {\n    foo: 1\n  }\n}\n",
        "record {\n  value: {\n  }\n}\n",
        "{\n}\n",
        "record {\n  key: \"a\"\n",          // unclosed brace
        "record {\n}\nrecord",               // trailing name
        "record {\n  value {scale_d: 1}\n}\n",  // value runs into the closing brace
        "record {\n  key\n}\n",              // no colon
        "record {\n  key: \n}\n",            // no value
        "record {\n  key: \"conv 1\"\n}\n",  // blank inside a key
        "record {\n  key: \"a\n}\n",          // one quote: the closing brace is inside quotes
    };
    for (const char* text : cases) {
        InnerData tree;
        auto [status, out] = CaptureStdout([&] { return ParseText(text, tree); });
        EXPECT_EQ(status, util::UNKNOWN_FIELD) << text;
    }

    // Records before the failing block stay in the tree.
    InnerData tree;
    // Parsing stops at the failing second record. The first record is kept, and the third is never
    // added, so the size is 1.
    EXPECT_EQ(ParseText("record {\n  key: \"a\"\n}\nrecord {\n  bad: 1\n}\nrecord {\n  key: \"c\"\n}\n", tree),
        util::UNKNOWN_FIELD);
    EXPECT_EQ(tree.RecordSize(), 1u);
}

TEST(RecordModel, AddDataChecksNodes)
{
    InnerData tree;
    vexo_tf::FloatData stray("scale_d", vexo_tf::FIELD_TYPE_FLOAT, 2);
    // A null node or a node of the wrong type gives NO_DATA_OR_ALLOC_FAILED. An unknown name gives
    // UNKNOWN_FIELD and prints the message checked below.
    EXPECT_EQ(tree.AddData("record", nullptr), util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(tree.AddData("record", &stray), util::NO_DATA_OR_ALLOC_FAILED);
    auto [status, out] = CaptureStdout([&] { return tree.AddData("other", &stray); });
    EXPECT_EQ(status, util::UNKNOWN_FIELD);
    EXPECT_EQ(out, "Error raised from proto_simulator.h\n");

    vexo_tf::IntData offset("offset_d", vexo_tf::FIELD_TYPE_INT, 2);
    EXPECT_EQ(offset.AddData("offset_d", &stray), util::NO_DATA_OR_ALLOC_FAILED);
    vexo_tf::FloatListData list("scale_w", vexo_tf::FIELD_TYPE_REPEATED_FLOAT, 2);
    vexo_tf::IntListData ints("offset_w", vexo_tf::FIELD_TYPE_REPEATED_INT, 2);
    EXPECT_EQ(list.AddData("scale_w", &ints), util::NO_DATA_OR_ALLOC_FAILED);
    // A refused add leaves the list without a value.
    EXPECT_FALSE(list.HasValue());

    vexo_tf::RecordData* record = tree.AddRecord();
    EXPECT_EQ(record->AddData("key", &stray), util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(record->AddData("value", &stray), util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(record->Value()->AddData("nope", &stray), util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(record->Value()->AddData("offset_d", &stray), util::NO_DATA_OR_ALLOC_FAILED);
    // The record added above had no key or value set, so it adds no text to the dump.
    EXPECT_EQ(tree.Dump(), "");  // nothing was set
}

TEST(RecordFile, MissingUnreadableAndUnwritablePaths)
{
    TempDir dir;
    InnerData tree;
    // A missing path and a directory are both refused with PATH_NOT_RESOLVED, and neither adds
    // records to the tree.
    EXPECT_EQ(vexo_tf::ParseRecordFile(dir.File("missing.txt"), tree), util::PATH_NOT_RESOLVED);
    // A path that resolves but cannot be read must not pass for an empty file.
    EXPECT_EQ(vexo_tf::ParseRecordFile(dir.Path(), tree), util::PATH_NOT_RESOLVED);
    EXPECT_EQ(tree.RecordSize(), 0u);

    tree.AddRecord()->SetKey("a");
    // A path with a missing parent, a directory and /dev/null are each refused with
    // OPEN_FOR_WRITE_FAILED. The entry count of 0 afterwards shows no failed attempt left a file
    // behind.
    EXPECT_EQ(vexo_tf::WriteToRecordFile(tree, dir.File("no/such/dir.txt")), util::OPEN_FOR_WRITE_FAILED);
    EXPECT_EQ(vexo_tf::WriteToRecordFile(tree, dir.Path()), util::OPEN_FOR_WRITE_FAILED);
    EXPECT_EQ(vexo_tf::WriteToRecordFile(tree, "/dev/null"), util::OPEN_FOR_WRITE_FAILED);
    EXPECT_EQ(dir.EntryCount(), 0u);

    ASSERT_EQ(vexo_tf::WriteToRecordFile(tree, dir.File("new.txt")), 0);
    EXPECT_EQ(ReadText(dir.File("new.txt")), "record {\n  key: \"a\"\n}\n");

    // A bare relative name is written in the working directory.
    const std::string cwd = std::filesystem::current_path().string();
    // The working directory is restored before any check, so a failure here does not move later
    // tests.
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const int status = vexo_tf::WriteToRecordFile(tree, "relative.txt");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadText(dir.File("relative.txt")), "record {\n  key: \"a\"\n}\n");
    EXPECT_EQ(dir.EntryCount(), 2u);
}

TEST(RecordFile, RewriteKeepsModeAndFollowsLinks)
{
    TempDir dir;
    const std::string target = dir.File("target.txt");
    const std::string link = dir.File("link.txt");
    WriteText(target, "record {\n  key: \"old\"\n}\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // The record file is reached only through a symbolic link, and the target has a non-default
    // mode of 0640.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    InnerData tree;
    ASSERT_EQ(vexo_tf::ParseRecordFile(link, tree), 0);
    tree.AddRecord()->SetKey("new");
    ASSERT_EQ(vexo_tf::WriteToRecordFile(tree, link), 0);

    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    // The link must still be a link after the rewrite: the target was replaced, not the link.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The rewritten target keeps its 0640 mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The parsed record "old" gains an empty value block; the new record "new" is written with its
    // key only.
    EXPECT_EQ(ReadText(target), "record {\n  key: \"old\"\n  value {\n  }\n}\nrecord {\n  key: \"new\"\n}\n");
    EXPECT_EQ(dir.EntryCount(), 2u);
}

// A file this process may not write is not replaced, even where its directory would let
// a new file be renamed over it.
TEST(RecordFile, UnwritableFileIsRefused)
{
    TempDir dir;
    const std::string path = dir.File("record.txt");
    const std::string original = "record {\n  key: \"keep\"\n}\n";
    WriteText(path, original);
    // As in the writer test, the open directory would allow a rename over the file, so only the
    // file's own 0444 mode forbids the write.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const auto attempt = [&] {
        InnerData tree;
        tree.AddRecord()->SetKey("new");
        return vexo_tf::WriteToRecordFile(tree, path);
    };
    ExpectAsUnprivileged([&] { return attempt() == util::OPEN_FOR_WRITE_FAILED; });
    EXPECT_EQ(ReadText(path), original);
    EXPECT_EQ(dir.EntryCount(), 1u);
}

// A write that fails half way (here: the file size cap, as on a full disk) reports 6
// and leaves the original file and no temporary behind.
TEST(RecordFile, FailedWriteLeavesTheOriginal)
{
    TempDir dir;
    const std::string path = dir.File("record.txt");
    const std::string original = "record {\n  key: \"keep\"\n}\n";
    WriteText(path, original);

    InnerData tree;
    ASSERT_EQ(vexo_tf::ParseRecordFile(path, tree), 0);
    // Two hundred records make the written text far longer than the 1024-byte cap.
    for (int i = 0; i < 200; ++i) {
        tree.AddRecord()->SetKey("layer" + std::to_string(i));
    }
    int status;
    {
        // The cap is scoped to the write alone.
        FileSizeCap cap(1024);
        status = vexo_tf::WriteToRecordFile(tree, path);
    }
    EXPECT_EQ(status, util::OPEN_FOR_WRITE_FAILED);
    EXPECT_EQ(ReadText(path), original);
    // A single entry means the temporary file used for the write was removed after the failure.
    EXPECT_EQ(dir.EntryCount(), 1u);
}

}  // namespace
