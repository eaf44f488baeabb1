// Dump and copy functors on both device tags for every element type: the file's bytes,
// the refusals made before any data is fetched, and each failing device step.
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "dump_kernel.h"
#include "functor_case.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

// Elements of one type on one tag: host memory for the CPU tag, device memory for the GPU.
template <typename C>
struct Buffer {
    using T = typename C::Type;
    // Holds the same elements in host and device memory. Ptr picks the copy the tag's functor
    // reads, so one test body serves both tags.
    explicit Buffer(const std::vector<T>& h) : host(h), dev(h) {}
    T* Ptr() { return C::kGpu ? dev.p : host.data(); }
    // For the GPU tag the device copy is read back, so tests can check that the functor left its
    // input unchanged.
    std::vector<T> Contents() { return C::kGpu ? dev.Host() : host; }
    std::vector<T> host;
    Dev<T> dev;
};

template <typename T>
std::vector<T> Values(size_t n, int seed)
{
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Values are (i*37+seed) % 251 - 100, in [-100, 150]; for i=0 and seed 3 that gives -97.
        // The values are exact in float, double and int, while negatives wrap modulo 65536 in
        // unsigned short.
        v[i] = static_cast<T>(static_cast<int>(i * 37 + static_cast<size_t>(seed)) % 251 - 100);
    }
    return v;
}

// The float written first in each dump identifies the element type. The null pointer argument only
// selects the overload.
float TypeCode(float*) { return 0.0f; }
float TypeCode(double*) { return 1.0f; }
float TypeCode(int*) { return 2.0f; }
float TypeCode(unsigned short*) { return 3.0f; }

template <typename C>
class DumpCopy : public SimDeviceTest {
protected:
    using Device = typename C::Device;
    using T = typename C::Type;

    void SetUp() override
    {
        SimDeviceTest::SetUp();
        // mkdtemp rewrites the XXXXXX in place, so the array then holds the new directory's path.
        char pattern[] = "/tmp/vexo_tf_dump_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // Only the kIndex file is removed. rmdir fails if a test left any other file in the
        // directory.
        std::remove(Path(kIndex).c_str());
        rmdir(dir_.c_str());
        SimDeviceTest::TearDown();
    }
    static constexpr unsigned int kIndex = 12;
    // For example index 12 gives dir_/conv1_batch12.bin.
    std::string Path(unsigned int index) const { return dir_ + "/conv1_batch" + std::to_string(index) + ".bin"; }
    vexo_tf::DumpParam Param(std::vector<float> shape, int shapeLength) const
    {
        return {dir_, "conv1", kIndex, std::move(shape), shapeLength};
    }
    static std::vector<unsigned char> Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    // What the file must hold, assembled independently of the writer.
    static std::vector<unsigned char> Expected(const std::vector<float>& shape, const std::vector<T>& data)
    {
        std::vector<unsigned char> bytes;
        auto add = [&bytes](const void* p, size_t size) {
            const auto* b = static_cast<const unsigned char*>(p);
            bytes.insert(bytes.end(), b, b + size);
        };
        const float code = TypeCode(static_cast<T*>(nullptr));
        add(&code, sizeof(float));
        add(shape.data(), shape.size() * sizeof(float));
        add(data.data(), data.size() * sizeof(T));
        return bytes;
    }
    int Dump(const T* data, unsigned int n, vexo_tf::DumpParam param)
    {
        return vexo_tf::DumpFunctor<Device, T>()(data, n, std::move(param));
    }

    std::string dir_;
};

using Cases = testing::Types<FunctorCase<util::ThreadPoolDevice, float>, FunctorCase<util::ThreadPoolDevice, double>,
    FunctorCase<util::ThreadPoolDevice, int>, FunctorCase<util::ThreadPoolDevice, unsigned short>, FunctorCase<util::GpuDevice, float>,
    FunctorCase<util::GpuDevice, double>, FunctorCase<util::GpuDevice, int>, FunctorCase<util::GpuDevice, unsigned short>>;
TYPED_TEST_SUITE(DumpCopy, Cases);

TYPED_TEST(DumpCopy, DumpFileHoldsTypeCodeShapeAndElements)
{
    using T = typename TypeParam::Type;
    struct Row {
        size_t n;
        std::vector<float> shape;
    };
    // Besides a plain 2x3 tensor, the rows cover zero elements with a shape, elements with an
    // empty shape, and a single dimension.
    for (const Row& row : {Row{6, {2.0f, 3.0f}}, Row{0, {0.0f, 4.0f}}, Row{5, {}}, Row{7, {7.0f}}}) {
        const std::vector<T> values = Values<T>(row.n, 3);
        Buffer<TypeParam> data(values);
        // A stale file of different content must be fully replaced, not appended to or left partly
        // in place.
        std::ofstream(this->Path(this->kIndex)) << "an older file that the dump replaces";
        EXPECT_EQ(this->Dump(data.Ptr(), static_cast<unsigned int>(row.n),
                      this->Param(row.shape, static_cast<int>(row.shape.size()))),
            util::SUCCESS);
        EXPECT_EQ(this->Read(this->Path(this->kIndex)), this->Expected(row.shape, values)) << "n " << row.n;
        // Dumping must leave the source elements as they were.
        EXPECT_EQ(data.Contents(), values);
    }
}

TYPED_TEST(DumpCopy, DumpIntoAMissingDirectoryReportsAndReturnsZero)
{
    using T = typename TypeParam::Type;
    Buffer<TypeParam> data(Values<T>(4, 1));
    vexo_tf::DumpParam param = this->Param({4.0f}, 1);
    // With a directory that does not exist, the dump only prints an error, still returns SUCCESS
    // and creates no directory.
    param.dir += "/missing";
    const auto [ret, out] = CaptureStdout([&] { return this->Dump(data.Ptr(), 4, param); });
    EXPECT_EQ(ret, util::SUCCESS);
    // rfind at position 0 returning 0 checks that the output starts with this prefix.
    EXPECT_EQ(out.rfind("[ERROR][DumpData][", 0), 0u) << out;
    EXPECT_NE(out.find("] VexoCommon::dump_data write outShape fail to open file.\n"), std::string::npos) << out;
    EXPECT_FALSE(this->Exists(param.dir));
}

// shapeLength -1 would reach the writer as an empty shape part: a file without type code
// or dimensions. Such dumps, and counts the writer's int cannot hold, are refused before
// any data is fetched from the device.
TYPED_TEST(DumpCopy, DumpRefusesNegativeShapeLengthAndCountsPastIntMax)
{
    using T = typename TypeParam::Type;
    struct Row {
        int shapeLength;
        unsigned int n;
        const char* text;
    };
    const Row rows[] = {
        {-1, 4, "] vexo_tf::DumpFunctor shapeLength -1 is negative.\n"},
        {-2, 4, "] vexo_tf::DumpFunctor shapeLength -2 is negative.\n"},
        {INT_MIN, 4, "] vexo_tf::DumpFunctor shapeLength -2147483648 is negative.\n"},
        {1, 2147483648u, "] vexo_tf::DumpFunctor element count 2147483648 exceeds 2147483647.\n"},
        {1, UINT_MAX, "] vexo_tf::DumpFunctor element count 4294967295 exceeds 2147483647.\n"},
    };
    Buffer<TypeParam> data(Values<T>(4, 2));
    for (const Row& row : rows) {
        // An unchanged memcpy count after the call proves the refusal came before any data was
        // fetched from the device.
        const unsigned long copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
        const auto [ret, out] =
            CaptureStdout([&] { return this->Dump(data.Ptr(), row.n, this->Param({4.0f}, row.shapeLength)); });
        // Refusals are reported on stdout while the status stays SUCCESS.
        EXPECT_EQ(ret, util::SUCCESS);
        EXPECT_EQ(out.rfind("[ERROR][operator()][", 0), 0u) << out;
        EXPECT_NE(out.find(row.text), std::string::npos) << out;
        EXPECT_FALSE(this->Exists(this->Path(this->kIndex)));
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Memcpy), copies);
    }
}

TYPED_TEST(DumpCopy, CopyMovesExactlyNElements)
{
    using T = typename TypeParam::Type;
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}}) {
        const std::vector<T> source = Values<T>(n, 5);
        // The destination is three elements longer than n. Its last three values must survive, so
        // any copy past n would show.
        std::vector<T> expected = Values<T>(n + 3, 9);
        Buffer<TypeParam> from(source);
        Buffer<TypeParam> to(expected);
        // Overlaying the source on the first n elements gives what the destination must hold after
        // the copy.
        std::copy(source.begin(), source.end(), expected.begin());
        using Copy = vexo_tf::CopyDataFunctor<typename TypeParam::Device, T>;
        EXPECT_EQ(Copy()(from.Ptr(), static_cast<unsigned int>(n), to.Ptr()), util::SUCCESS);
        EXPECT_EQ(to.Contents(), expected) << "n " << n;
    }
}

// The GPU steps that can fail: the copy to the host (dump) and the device copy.
template <typename T>
class GpuDumpCopyFailures : public DumpCopy<FunctorCase<util::GpuDevice, T>> {};
using GpuTypes = testing::Types<float, double, int, unsigned short>;
TYPED_TEST_SUITE(GpuDumpCopyFailures, GpuTypes);

TYPED_TEST(GpuDumpCopyFailures, FailedCopiesReturnOneAndWriteNothing)
{
    using T = TypeParam;
    const std::vector<T> values = Values<T>(16, 4);
    Dev<T> data(values);
    Dev<T> target(std::vector<T>(16, T(7)));
    // Failing the first memcpy hits the dump's copy of the data to the host, so no file may
    // appear.
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
    EXPECT_EQ(this->Dump(data.p, 16, this->Param({16.0f}, 1)), util::COPY_FAILED);
    EXPECT_FALSE(this->Exists(this->Path(this->kIndex)));
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);  // the refused copy's, left as CUDA leaves it
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
    using Copy = vexo_tf::CopyDataFunctor<util::GpuDevice, T>;
    EXPECT_EQ(Copy()(data.p, 16, target.p), util::COPY_FAILED);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // The failed device copy must leave the target's 7s in place.
    EXPECT_EQ(target.Host(), std::vector<T>(16, T(7)));
    // Status 1 is the GPU's: the CPU tag never touches the device.
    std::vector<T> host = values;
    std::vector<T> copy(16);
    // The fault is armed, but the CPU-tag functors never copy through the device. They succeed and
    // leave the fault pending.
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
    using CpuDump = vexo_tf::DumpFunctor<util::ThreadPoolDevice, T>;
    using CpuCopy = vexo_tf::CopyDataFunctor<util::ThreadPoolDevice, T>;
    EXPECT_EQ(CpuDump()(host.data(), 16, this->Param({16.0f}, 1)), 0);
    EXPECT_EQ(CpuCopy()(host.data(), 16, copy.data()), 0);
    EXPECT_TRUE(vexo_sim::FaultPending(vexo_sim::Op::Memcpy));
    EXPECT_EQ(copy, values);
}

}  // namespace
