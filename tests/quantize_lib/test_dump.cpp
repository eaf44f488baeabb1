/*
 * Tests the binary dump writer. A file holds a float type code (0 for float, 1 for double, 2 for
 * int, 3 for unsigned short in these cases), then the shape entries as floats, then the raw
 * elements. Expected bytes are built independently with Bytes. Refused input must print an error
 * and leave an existing file unchanged or create none, and a missing directory must be reported,
 * not created. The fixture gives each test its own temporary directory and deletes only the files
 * registered through File, so every written path must go through it.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "dump.h"
#include "stdout_capture.h"

namespace {

using VexoCommon::DumpParam;

class Dump : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so pattern ends up holding the created directory's
        // name.
        char pattern[] = "/tmp/vexo_dump_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // rmdir only removes an empty directory, so any file written without File stays behind
        // along with its directory.
        for (const std::string& f : created_) {
            std::remove(f.c_str());
        }
        rmdir(dir_.c_str());
    }
    // Records the path for TearDown before handing it out.
    std::string File(const std::string& name)
    {
        created_.push_back(dir_ + "/" + name);
        return created_.back();
    }
    static std::vector<unsigned char> Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string dir_;
    std::vector<std::string> created_;
};

// Expected file contents assembled from the values, independent of the writer.
struct Bytes {
    // Copies each value's bytes in the host's own order, the same order the writer produces on
    // this machine.
    template <typename T>
    Bytes& Add(T v)
    {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        data.insert(data.end(), b, b + sizeof(T));
        return *this;
    }
    std::vector<unsigned char> data;
};

TEST_F(Dump, WorkedFilesByteForByte)
{
    const std::string f = File("f.bin");
    const std::vector<float> six = {1.5f, -2.0f, 0.0f, 3.25f, 1e-3f, -7.0f};
    // The third DumpParam field is the number of shape entries written. Here that is 4 bytes of
    // code, 8 of shape and 24 of data: 36 bytes.
    VexoCommon::DumpDataWithType(six.data(), 6, DumpParam{f, {2.0f, 3.0f}, 2});
    Bytes fb;
    fb.Add(0.0f).Add(2.0f).Add(3.0f);
    for (float v : six) {
        fb.Add(v);
    }
    EXPECT_EQ(Read(f).size(), 36u);
    EXPECT_EQ(Read(f), fb.data);

    const std::string h = File("h.bin");
    const std::vector<unsigned short> halves = {0x3c00, 0xc000, 0x0001, 0xffff};
    // Halves are written as 2-byte elements: 4 + 4 + 4 * 2 = 16 bytes.
    VexoCommon::DumpDataWithType(halves.data(), 4, DumpParam{h, {4.0f}, 1});
    Bytes hb;
    hb.Add(3.0f).Add(4.0f);
    for (unsigned short v : halves) {
        hb.Add(v);
    }
    EXPECT_EQ(Read(h).size(), 16u);
    EXPECT_EQ(Read(h), hb.data);

    const std::string d = File("d.bin");
    const double dv[] = {0.1, -1e300};
    VexoCommon::DumpDataWithType(dv, 2, DumpParam{d, {1.0f, 2.0f}, 2});
    // Doubles take code 1 and keep their 8-byte width.
    EXPECT_EQ(Read(d), Bytes().Add(1.0f).Add(1.0f).Add(2.0f).Add(0.1).Add(-1e300).data);

    const std::string i = File("i.bin");
    const int iv[] = {-1, 2147483647, 0};
    VexoCommon::DumpDataWithType(iv, 3, DumpParam{i, {3.0f}, 1});
    // Ints take code 2, with INT_MAX written unchanged.
    EXPECT_EQ(Read(i), Bytes().Add(2.0f).Add(3.0f).Add(-1).Add(2147483647).Add(0).data);
}

TEST_F(Dump, EmptyDataEmptyShapeAndReplacement)
{
    // n = 0 still writes the type code and the dimensions.
    const std::string zero = File("zero.bin");
    // A null pointer with a count of 0 is accepted, because no element is read.
    VexoCommon::DumpDataWithType(static_cast<const float*>(nullptr), 0, DumpParam{zero, {5.0f}, 1});
    EXPECT_EQ(Read(zero), Bytes().Add(0.0f).Add(5.0f).data);

    // An empty shape: the type code is directly followed by the data.
    const std::string flat = File("flat.bin");
    const int v = 9;
    VexoCommon::DumpDataWithType(&v, 1, DumpParam{flat, {}, 0});
    EXPECT_EQ(Read(flat), Bytes().Add(2.0f).Add(9).data);

    // A longer file of the same name is replaced, not appended to.
    const std::string again = File("again.bin");
    const std::vector<double> many(100, 4.0);
    VexoCommon::DumpDataWithType(many.data(), 100, DumpParam{again, {100.0f}, 1});
    const float one = 1.0f;
    // The second write must replace the 100-double file, leaving only 12 bytes.
    VexoCommon::DumpDataWithType(&one, 1, DumpParam{again, {1.0f}, 1});
    EXPECT_EQ(Read(again), Bytes().Add(0.0f).Add(1.0f).Add(1.0f).data);
}

TEST_F(Dump, RejectedInputsWriteNothing)
{
    const std::string existing = File("keep.bin");
    const float x[] = {1.0f, 2.0f};
    VexoCommon::DumpDataWithType(x, 2, DumpParam{existing, {2.0f}, 1});
    const auto before = Read(existing);

    struct Case {
        const char* name;
        DumpParam param;
        int n;
        const char* message;
    };
    // Each case is refused before the file is opened, so the earlier contents must survive byte
    // for byte.
    const Case cases[] = {
        // The count would read past the shape vector into whatever follows it.
        {"count beyond the shape", DumpParam{existing, {2.0f}, 5}, 2, "shapeLength 6 exceeds the 2 entries of shape"},
        {"negative element count", DumpParam{existing, {2.0f}, 1}, -1, "element count -1 is negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ignored, out] = CaptureStdout([&] {
            VexoCommon::DumpDataWithType(x, c.n, c.param);
            return 0;
        });
        (void)ignored;
        EXPECT_EQ(Read(existing), before);
        EXPECT_EQ(out.rfind("[ERROR][DumpData][", 0), 0u) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Each report is one whole line ending in a newline.
        EXPECT_EQ(out.back(), '\n');
    }
    const std::string fresh = dir_ + "/never.bin";
    // This call asks for 3 entries of a one-entry shape through DumpData, and must not create the
    // file at all.
    CaptureStdout([&] {
        VexoCommon::DumpData(x, 2, DumpParam{fresh, {2.0f}, 3});
        return 0;
    });
    EXPECT_FALSE(Exists(fresh));
}

TEST_F(Dump, MissingDirectoryIsReportedNotCreated)
{
    // The parent directory does not exist.
    const std::string path = dir_ + "/missing/x_batch0.bin";
    const float x = 1.0f;
    auto [ignored, out] = CaptureStdout([&] {
        VexoCommon::DumpDataWithType(&x, 1, DumpParam{path, {1.0f}, 1});
        return 0;
    });
    (void)ignored;
    EXPECT_EQ(out.rfind("[ERROR][DumpData][", 0), 0u) << out;
    EXPECT_NE(out.find("] VexoCommon::dump_data write outShape fail to open file.\n"), std::string::npos) << out;
    EXPECT_FALSE(Exists(dir_ + "/missing"));
}

TEST(DumpName, ConcatName)
{
    struct Case {
        const char* dir;
        const char* name;
        unsigned index;
        const char* expected;
    };
    // The directory and file name are always joined with a single "/", even after a trailing slash
    // or with an empty directory, and the index prints across the whole unsigned range.
    const Case cases[] = {
        {"out", "conv1", 12, "out/conv1_batch12.bin"},
        {"d/", "x", 0, "d//x_batch0.bin"},
        {"", "a", 4294967295u, "/a_batch4294967295.bin"},
        {"/tmp/run 1", "layer.w", 7, "/tmp/run 1/layer.w_batch7.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VexoCommon::ConcatName(c.dir, c.name, c.index), c.expected);
    }
}

}  // namespace
