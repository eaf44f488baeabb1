// Splicing writer and the record C functions.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto_simulator.h"
#include "record_file.h"
#include "record_test_util.h"
#include "stdout_capture.h"
#include "vexo_status.h"

namespace {

using testing::ContainsRegex;
using testing::HasSubstr;

// Mutable globals, because kScale and kOffset hold pointers to them; each describes a one-element
// list, here scale 0.1 and offset 5.
float g_scale = 0.1f;
int g_offset = 5;
const util::FloatData kScale{1, &g_scale};
const util::IntData kOffset{1, &g_offset};

// One record whose value block already holds scale_d 0.5, so each splice must put its lines above
// an existing field.
const std::string kConv1 = "record {\n  key: \"conv1\"\n  value {\n    scale_d: 0.5\n  }\n}\n";

// Parses the file and dumps the tree in its normalized form. A parse failure is flagged by
// EXPECT_EQ, but the dump is still returned, so the caller's comparison fails as well.
std::string Parsed(const std::string& path)
{
    vexo_tf::InnerData tree;
    EXPECT_EQ(vexo_tf::ParseRecordFile(path, tree), 0);
    return tree.Dump();
}

// The C entry inserts new lines directly after "value {" and leaves the old lines intact, so
// duplicates can coexist in the text.
TEST(RecordScaleOffset, SplicesLinesAtTheHeadOfTheValueBlock)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, kConv1);
    auto [status, out] = CaptureStdout([&] { return RecordScaleOffset(file, "conv1", kScale, kOffset); });
    EXPECT_EQ(status, 0);
    // 0.1f is 0.10000000149... in binary, and written to ten decimals that becomes 0.1000000015.
    // The offset is an int, so it is written as plain 5.
    const std::string inserted = "    scale_d: 0.1000000015\n    offset_d: 5\n";
    EXPECT_EQ(ReadText(file),
        "record {\n  key: \"conv1\"\n  value {\n" + inserted + "    scale_d: 0.5\n  }\n}\n");
    // The size grows by exactly the inserted text, which shows nothing was removed or overwritten.
    EXPECT_EQ(ReadText(file).size(), kConv1.size() + inserted.size());
    EXPECT_THAT(out, ContainsRegex("^\\[INFO\\]\\[RecordScaleOffsetKernel\\]\\[[0-9]+\\] "
                                   "Write scale_d and offset_d to \"conv1\" success\\.\n$"));
    // Read back, the older scale_d further down wins.
    EXPECT_EQ(Parsed(file), "record {\n  key: \"conv1\"\n  value {\n    scale_d: 0.5\n    offset_d: 5\n  }\n}\n");
}

TEST(RecordScaleOffset, WeightLinesComeFirstInTheLists)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    // The fc layer already has two scale_w lines, so the parsed list shows whether the new factor
    // lands before or after them.
    WriteText(file, "record {\n  key: \"fc\"\n  value {\n    scale_w: 1\n    scale_w: 2\n  }\n}\n");
    float scale = 0.25f;
    int offset = -1;
    auto [status, out] = CaptureStdout(
        [&] { return RecordScaleOffsetWeight(file, "fc", util::FloatData{1, &scale}, util::IntData{1, &offset}); });
    EXPECT_EQ(status, 0);
    // The message names scale_d and offset_d for weights too.
    EXPECT_THAT(out, HasSubstr("Write scale_d and offset_d to \"fc\" success.\n"));
    // The new scale_w 0.25 leads the list ahead of 1 and 2. offset_w had no earlier lines, so its
    // single value comes out after the scale_w list.
    EXPECT_EQ(Parsed(file),
        "record {\n  key: \"fc\"\n  value {\n    scale_w: 0.25\n    scale_w: 1\n    scale_w: 2\n"
        "    offset_w: -1\n  }\n}\n");
}

TEST(RecordScaleOffset, LayerNotFoundLeavesTheFile)
{
    // Each layout is close to a matching record but must not be taken for one. The search needs
    // this exact indentation, plain newlines, the exact key, and text that is not hidden behind a
    // zero byte.
    const std::string cases[] = {
        "record {\n  key: \"conv1\"\n}\n",                                 // no value block
        "record {\n  key: \"conv1\"\n    value {\n    }\n}\n",             // other indentation
        "record {\r\n  key: \"conv1\"\r\n  value {\r\n  }\r\n}\r\n",       // carriage returns
        "record {\n  key: \"conv10\"\n  value {\n  }\n}\n",                // another layer
        std::string("x\0", 2) + "record {\n  key: \"conv1\"\n  value {\n  }\n}\n",  // behind a zero byte
    };
    for (const std::string& text : cases) {
        TempDir dir;
        const std::string file = dir.File("record.txt");
        WriteText(file, text);
        auto [status, out] = CaptureStdout([&] { return RecordScaleOffset(file, "conv1", kScale, kOffset); });
        // A layer that cannot be found gives RECORD_WRITE_FAILED, and the file must stay
        // byte-for-byte the same.
        EXPECT_EQ(status, util::RECORD_WRITE_FAILED) << text;
        EXPECT_EQ(ReadText(file), text);
        EXPECT_THAT(out, ContainsRegex("^\\[ERROR\\]\\[RecordScaleOffsetData\\]\\[[0-9]+\\] "
                                       "Cannot find \"conv1\" in record file\\.\n"
                                       "\\[ERROR\\]\\[RecordScaleOffsetKernel\\]\\[[0-9]+\\] "
                                       "Write scale_d and offset_d to \"conv1\" failed\\.\n$"));
    }
}

TEST(RecordScaleOffset, FileFailures)
{
    TempDir dir;
    const std::string empty = dir.File("empty.txt");
    WriteText(empty, "");
    struct Case {
        std::string path;
        std::string message;
    };
    // Each case fails before any splice with RECORD_FILE_FAILED: a missing path, an over-long
    // name, a directory that cannot be opened as a file, and an empty file. Only the last message
    // of the log is compared.
    const Case cases[] = {
        {dir.File("missing.txt"), "Invalid record file path.\n"},
        {std::string(4097, 'a'), "Invalid record file path.\n"},
        {dir.Path(), "Failed to open file.\n"},
        {empty, "file(" + empty + ") size is zero.\n"},
    };
    for (const Case& c : cases) {
        auto [status, out] = CaptureStdout([&] { return RecordScaleOffset(c.path, "conv1", kScale, kOffset); });
        EXPECT_EQ(status, util::RECORD_FILE_FAILED) << c.message;
        EXPECT_THAT(out, ContainsRegex("^\\[ERROR\\]\\[RecordScaleOffsetKernel\\]\\[[0-9]+\\] "));
        EXPECT_THAT(out, testing::EndsWith(c.message));
    }
    // The zero-size case must not create or write any content.
    EXPECT_EQ(ReadText(empty), "");
}

// Bad arguments are refused before the file is opened: on a missing file the status
// is still 0xFFFF0006, and an existing file is left alone.
TEST(RecordScaleOffset, BadArgumentsBeforeTheFile)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, kConv1);
    struct Case {
        util::FloatData scale;
        util::IntData offset;
        std::string layer;
    };
    // The first four cases pair a null pointer with length 1, or a valid pointer with length 0.
    // The rest put a space, tab, line end, quote, embedded zero or control byte into the layer
    // name.
    const Case cases[] = {
        {{1, nullptr}, kOffset, "conv1"},
        {{0, &g_scale}, kOffset, "conv1"},
        {kScale, {1, nullptr}, "conv1"},
        {kScale, {0, &g_offset}, "conv1"},
        {kScale, kOffset, "conv 1"},
        {kScale, kOffset, "conv\t1"},
        {kScale, kOffset, "conv1\n"},
        {kScale, kOffset, "conv1\r"},
        {kScale, kOffset, "conv\"1"},
        {kScale, kOffset, std::string("conv1\0evil", 10)},  // c_str() would name conv1
        {kScale, kOffset, "conv1\x01"},
    };
    for (const Case& c : cases) {
        // Running against both an existing and a missing path shows that the argument check runs
        // before the path check.
        for (const std::string& path : {file, dir.File("missing.txt")}) {
            auto [data, outData] = CaptureStdout([&] { return RecordScaleOffset(path, c.layer, c.scale, c.offset); });
            auto [weight, outWeight] =
                CaptureStdout([&] { return RecordScaleOffsetWeight(path, c.layer, c.scale, c.offset); });
            EXPECT_EQ(data, util::BAD_PARAMETERS) << c.layer;
            EXPECT_EQ(weight, util::BAD_PARAMETERS) << c.layer;
            // On an argument failure, the log tag is the C entry itself and not its Kernel step.
            EXPECT_THAT(outData, ContainsRegex("^\\[ERROR\\]\\[RecordScaleOffset\\]\\[[0-9]+\\] "));
            EXPECT_THAT(outWeight, ContainsRegex("^\\[ERROR\\]\\[RecordScaleOffsetWeight\\]\\[[0-9]+\\] "));
        }
    }
    EXPECT_EQ(ReadText(file), kConv1);

    // The templated repeat writer refuses an embedded zero in the layer name as well.
    const std::string nul("conv1\0evil", 10);
    auto [status, out] = CaptureStdout([&] { return util::RecordRepeatData<int>(file, nul, {1}, "cluster"); });
    EXPECT_EQ(status, util::BAD_PARAMETERS);
    EXPECT_THAT(out, ContainsRegex("^\\[ERROR\\]\\[RecordRepeatData\\]\\[[0-9]+\\] "));
    EXPECT_EQ(ReadText(file), kConv1);
}

// A write cut short (the file size cap stands in for a full disk) reports 0xFFFF0008 and
// puts the file back as it was: no gap, no torn tail.
TEST(RecordScaleOffset, FailedWriteRestoresTheFile)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    std::string text = kConv1;
    // The 200 records after conv1 give the splice a long tail to rewrite. With the cap at the old
    // size, the write runs out of room while shifting that tail.
    for (int i = 0; i < 200; ++i) {
        text += "record {\n  key: \"layer" + std::to_string(i) + "\"\n  value {\n    scale_d: 1\n  }\n}\n";
    }
    WriteText(file, text);
    int status;
    std::string out;
    {
        // The cap lives only inside this block, so the file can be read back afterwards without
        // it.
        FileSizeCap cap(text.size());
        std::tie(status, out) = CaptureStdout([&] { return RecordScaleOffset(file, "conv1", kScale, kOffset); });
    }
    EXPECT_EQ(status, util::RECORD_WRITE_FAILED);
    EXPECT_THAT(out, HasSubstr("Failed to write file."));
    EXPECT_EQ(ReadText(file), text);
}

// The file is replaced the way the layer writers replace it: through a link to the file
// it names, keeping its mode, with nothing left beside it.
TEST(RecordScaleOffset, ReplacesTheFileBehindALinkKeepingItsMode)
{
    TempDir dir;
    const std::string target = dir.File("target.txt");
    const std::string link = dir.File("link.txt");
    WriteText(target, kConv1);
    // A mode other than the default shows whether the replacement keeps the target's permission
    // bits.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(CaptureStdout([&] { return RecordScaleOffset(link, "conv1", kScale, kOffset); }).first, 0);
    // A second writer of another kind goes through the same link. Its cluster line lands above the
    // lines the first call inserted.
    EXPECT_EQ(CaptureStdout([&] { return util::RecordRepeatData<int>(link, "conv1", {7}, "cluster"); }).first, 0);
    struct stat st;
    // lstat, unlike stat, shows that the link itself is still a link and was not swapped for a
    // regular file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadText(target), "record {\n  key: \"conv1\"\n  value {\n    cluster: 7\n"
                                "    scale_d: 0.1000000015\n    offset_d: 5\n    scale_d: 0.5\n  }\n}\n");
    // Only the target and the link remain in the directory, so neither writer left a temporary
    // file behind.
    EXPECT_EQ(dir.EntryCount(), 2u);
}

// Given a descriptor of their own, the splicing steps splice in place on it.
TEST(RecordScaleOffset, SplicingStepsWorkOnTheCallersDescriptor)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, kConv1);
    // The descriptor stays open across both steps and is closed only at the end.
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string content = kConv1;
    // The factor is scale 0.25 and offset 3, with an empty list and the field name "data"; the
    // expected lines show it writes scale_d and offset_d.
    const util::QuantizeFactor<int> data{0.25f, 3, {}, "data"};
    EXPECT_EQ(util::RecordScaleOffsetData<int>(fd, reinterpret_cast<unsigned char*>(content.data()), content.size(),
                  "conv1", data),
        0);
    // The second step gets the file's current bytes, so it finds the layer in the text the first
    // step produced.
    const std::string spliced = ReadText(file);
    EXPECT_EQ(spliced, "record {\n  key: \"conv1\"\n  value {\n    scale_d: 0.25\n    offset_d: 3\n"
                       "    scale_d: 0.5\n  }\n}\n");
    const util::QuantizeFactor<float> balance{0.0f, 0, {2.0f}, "tensor_balance_factor"};
    EXPECT_EQ(util::RecordRepeatDataKernel<float>(fd, reinterpret_cast<const unsigned char*>(spliced.data()),
                  spliced.size(), "conv1", balance),
        0);
    // Float values are right-aligned in a 16-character field after "name: ", so 2 gets fifteen
    // spaces of padding.
    EXPECT_EQ(ReadText(file), "record {\n  key: \"conv1\"\n  value {\n    tensor_balance_factor:                2\n"
                              "    scale_d: 0.25\n    offset_d: 3\n    scale_d: 0.5\n  }\n}\n");
    close(fd);
}

TEST(RecordRepeatData, BalanceFactorsInsertedThenReplaced)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, kConv1);
    const std::string head = "record {\n  key: \"conv1\"\n  value {\n";
    const std::string rest = "    scale_d: 0.5\n  }\n}\n";
    const std::string field = "tensor_balance_factor";

    // With no tensor_balance_factor lines present yet, the two values are inserted at the head of
    // the value block.
    auto [status, out] = CaptureStdout([&] { return util::RecordRepeatData<float>(file, "conv1", {0.5f, 0.25f}, field); });
    EXPECT_EQ(status, 0);
    EXPECT_THAT(out, ContainsRegex("^\\[INFO\\]\\[RecordRepeatData\\]\\[[0-9]+\\] "
                                   "Write tensor_balance_factor to \"conv1\" success\\.\n$"));
    const std::string two = "    tensor_balance_factor:              0.5\n"
                            "    tensor_balance_factor:             0.25\n";
    // Each line is 27 bytes for indent, name, colon and space, plus 16 for the padded value and 1
    // for the newline: 44 bytes, or 88 for two lines.
    EXPECT_EQ(two.size(), 2u * (27 + 16 + 1));
    EXPECT_EQ(ReadText(file), head + two + rest);

    // Same number of lines: overwritten in place, the size stays.
    CaptureStdout([&] { return util::RecordRepeatData<float>(file, "conv1", {1.5f, 1e-7f}, field); });
    // 1e-7f prints in exponent form, 1e-07, which still fits the fixed 16-character field.
    EXPECT_EQ(ReadText(file), head +
            "    tensor_balance_factor:              1.5\n"
            "    tensor_balance_factor:            1e-07\n" + rest);

    // Another number of lines: the old run is replaced, nothing stale stays behind.
    CaptureStdout([&] { return util::RecordRepeatData<float>(file, "conv1", {3.0f}, field); });
    // Going from two lines to one, the whole old run is replaced and no second line is left
    // behind.
    EXPECT_EQ(ReadText(file), head + "    tensor_balance_factor:                3\n" + rest);
    CaptureStdout([&] { return util::RecordRepeatData<float>(file, "conv1", {4.0f, 5.0f, 6.0f}, field); });
    // The normalized dump lists scale_d first, then the three balance factors, which shows that
    // the three-line run fully replaced the one-line run.
    EXPECT_EQ(Parsed(file), head + "    scale_d: 0.5\n    tensor_balance_factor: 4\n"
                                   "    tensor_balance_factor: 5\n    tensor_balance_factor: 6\n  }\n}\n");

    // Lines the record model wrote (another width) are replaced as well.
    WriteText(file, head + "    tensor_balance_factor: 0.5\n    tensor_balance_factor: 0.25\n" + rest);
    CaptureStdout([&] { return util::RecordRepeatData<float>(file, "conv1", {7.0f, 8.0f}, field); });
    EXPECT_EQ(ReadText(file), head +
            "    tensor_balance_factor:                7\n"
            "    tensor_balance_factor:                8\n" + rest);
}

TEST(RecordRepeatData, OtherFieldsAreInserted)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, kConv1);
    // Fields other than tensor_balance_factor are always inserted, never replaced. The later
    // scale_w call therefore lands above the earlier cluster lines.
    EXPECT_EQ(CaptureStdout([&] { return util::RecordRepeatData<int>(file, "conv1", {1, -2}, "cluster"); }).first, 0);
    EXPECT_EQ(CaptureStdout([&] { return util::RecordRepeatData<float>(file, "conv1", {0.1f}, "scale_w"); }).first, 0);
    // Int values are written without padding, unlike the float scale_w.
    EXPECT_EQ(ReadText(file),
        "record {\n  key: \"conv1\"\n  value {\n    scale_w:              0.1\n    cluster: 1\n    cluster: -2\n"
        "    scale_d: 0.5\n  }\n}\n");

    // An empty list changes nothing.
    const std::string before = ReadText(file);
    // An empty list returns 0 and writes nothing.
    EXPECT_EQ(CaptureStdout([&] { return util::RecordRepeatData<int>(file, "conv1", {}, "cluster"); }).first, 0);
    EXPECT_EQ(ReadText(file), before);

    // An empty file has no layer to find.
    WriteText(file, "");
    // Unlike RecordScaleOffset, which rejects an empty file with RECORD_FILE_FAILED, the repeat
    // writer reports a layer it cannot find.
    auto [status, out] = CaptureStdout([&] { return util::RecordRepeatData<int>(file, "conv1", {1}, "cluster"); });
    EXPECT_EQ(status, util::RECORD_WRITE_FAILED);
    EXPECT_THAT(out, HasSubstr("[RecordRepeatDataKernel]"));
    EXPECT_THAT(out, HasSubstr("Write cluster to \"conv1\" failed.\n"));
    EXPECT_EQ(ReadText(file), "");
}

// Every algorithm library carries the splicing writer and exports both C functions.
TEST(RecordScaleOffset, ExportedByEveryLibrary)
{
    using RecordFunction = int (*)(const std::string&, const std::string&, const util::FloatData&,
        const util::IntData&);
    TempDir dir;
    const std::string file = dir.File("record.txt");
    // The empty value block lets every call insert its lines into the same file.
    WriteText(file, "record {\n  key: \"conv1\"\n  value {\n  }\n}\n");
    int calls = 0;
    // Five libraries with two symbols each make ten calls, five of them weight calls.
    for (const char* name : {"tfops", "quant", "wcal", "qgpu", "qonnx"}) {
        const std::string path = std::string(VEXO_LIB_DIR) + "/libvexo_" + name + ".so";
        // RTLD_NOW makes an unresolved dependency fail at load time. RTLD_LOCAL keeps each
        // library's symbols from resolving into another's.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        for (const char* symbol : {"RecordScaleOffset", "RecordScaleOffsetWeight"}) {
            // The pointer type must match the C++ signature exactly, because the functions take
            // std::string references.
            auto record = reinterpret_cast<RecordFunction>(dlsym(lib, symbol));
            ASSERT_NE(record, nullptr) << name << " " << symbol;
            EXPECT_EQ(CaptureStdout([&] { return record(file, "conv1", kScale, kOffset); }).first, 0)
                << name << " " << symbol;
            ++calls;
        }
        dlclose(lib);
    }
    vexo_tf::InnerData tree;
    ASSERT_EQ(vexo_tf::ParseRecordFile(file, tree), 0);
    // Only the weight entry writes offset_w, once per library. The list length is therefore calls
    // / 2, which is 5.
    auto* offsets = dynamic_cast<vexo_tf::IntListData*>(tree.GetRecord(0)->Value()->GetChild("offset_w"));
    ASSERT_NE(offsets, nullptr);
    EXPECT_EQ(offsets->GetSize(), static_cast<uint64_t>(calls / 2));
}

}  // namespace
