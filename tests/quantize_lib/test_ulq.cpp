/*
 * Checks weight-quantization helpers against hand-worked values: scale preprocessing, per-channel
 * max, min and scale initialisation, fake quantization onto a signed grid, Ulq clipping and
 * snapping, clip-range checks with backups, clip gradients, and the in-place swap of a shape's two
 * leading dimensions. Each test builds small inputs, calls the library and compares with expected
 * values; refused calls are run under CaptureStdout so their printed error can be checked. The
 * typed suite runs each case for both float and double.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "omp_threads.h"
#include "stdout_capture.h"
#include "ulq.h"
#include "vexo_status.h"
#include "weight_ulq.h"

namespace {

template <typename T>
class UlqTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(UlqTest, ElementTypes);

// The expectations fix the mapping: -0.5 comes out as 0.5, 0 as 1e-6, and 2e-7 as 2e-7 + 1e-6;
// every offset is zeroed whatever it held, and reciprocal mode gives one over each of those
// results.
TEST(WeightUlq, ProcessScaleArray)
{
    const float src[3] = {-0.5f, 0.0f, 2e-7f};
    float dst[3];
    int offset[3] = {5, 5, 5};
    VexoCommon::ProcessScale(src, dst, offset, 3, false);
    EXPECT_EQ(dst[0], 0.5f);
    EXPECT_EQ(dst[1], 1e-6f);
    EXPECT_FLOAT_EQ(dst[2], 1.2e-6f);
    EXPECT_EQ(offset[0] | offset[1] | offset[2], 0);
    VexoCommon::ProcessScale(src, dst, offset, 3, true);
    EXPECT_EQ(dst[0], 2.0f);
    EXPECT_FLOAT_EQ(dst[1], 1e6f);
    EXPECT_FLOAT_EQ(dst[2], 1.0f / 1.2e-6f);
}

// Elements go to channel i mod channels, so {1, -3, 0.5, 2} over 2 channels gives {1, 0.5} and
// {-3, 2}; the expected min of 0 for channel 0 shows that the range always reaches zero.
TEST(WeightUlq, ScaleArqInit)
{
    struct Case {
        const char* name;
        std::vector<float> data;
        int channels;
        int numBits;
        bool reciprocal;
        std::vector<float> wantScale;  // -9 marks "not written"
        std::vector<float> wantMax;
        std::vector<float> wantMin;
    };
    const Case cases[] = {
        // Channel 0 sees {1, 0.5}: max 1, min 0; channel 1 sees {-3, 2}: the negative side wins.
        {"two channels", {1, -3, 0.5f, 2}, 2, 8, false, {1.0f / 127.0f, 3.0f / 128.0f}, {1, 2}, {0, -3}},
        {"reciprocal", {1, -3, 0.5f, 2}, 2, 8, true, {127.0f, 128.0f / 3.0f}, {1, 2}, {0, -3}},
        {"one bit writes no scale", {1, -3, 0.5f, 2}, 2, 1, false, {-9, -9}, {1, 2}, {0, -3}},
        // A tie between the sides takes the positive one: 4 / (2^3 - 1).
        {"zero channel gets 1", {0, 4, 0, -4}, 2, 4, false, {1.0f, 4.0f / 7.0f}, {0, 4}, {0, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scales start at -9 and max and min at 7, so any entry the call leaves unwritten stays
        // visibly different from the expected values.
        std::vector<float> scale(c.channels, -9.0f), max(c.channels, 7.0f), min(c.channels, 7.0f);
        EXPECT_EQ(VexoCommon::ScaleArqInit(static_cast<int>(c.data.size()), c.data.data(), max.data(), min.data(),
                      {scale.data(), c.channels, c.numBits, c.reciprocal}), 0);
        EXPECT_EQ(scale, c.wantScale);
        EXPECT_EQ(max, c.wantMax);
        EXPECT_EQ(min, c.wantMin);
    }
    // Zero channels must be refused with BAD_PARAMETERS.
    float one = 1.0f, s = 0.0f, m = 0.0f, n = 0.0f;
    EXPECT_EQ(CaptureStdout([&] { return VexoCommon::ScaleArqInit(1, &one, &m, &n, {&s, 0, 8, false}); }).first,
        util::BAD_PARAMETERS);
}

// The grid for b bits is [-2^(b-1), 2^(b-1) - 1] steps of the scale: at 8 bits and scale 1, 200
// clamps to 127 and 3.4 rounds to 3.
TEST(WeightUlq, WtsFakeQuant)
{
    struct Case {
        const char* name;
        std::vector<float> data;
        std::vector<float> scale;
        int numBits;
        bool reciprocal;
        std::vector<float> want;
    };
    // The value the -0.5 scale takes after its shift by 1e-6.
    const float shifted = -0.5f + 1e-6f;
    const Case cases[] = {
        {"zero scale uses 1e-6", {3e-6f}, {0.0f}, 8, false, {3.0f * 1e-6f}},
        // -0.5 is below 1e-6 too: it is shifted, not mirrored. 1 / -0.499999 rounds to -2.
        {"negative scale shifted", {1.0f}, {-0.5f}, 8, false, {-2.0f * shifted}},
        {"clamped to the grid", {200.0f, -200.0f, 3.4f}, {1.0f}, 8, false, {127.0f, -128.0f, 3.0f}},
        {"reciprocal", {1.0f, 0.3f}, {4.0f}, 4, true, {1.0f, 0.25f}},
        {"channel i mod C", {1.0f, 1.0f, 2.0f, 2.0f}, {1.0f, 0.5f}, 3, false, {1.0f, 1.0f, 2.0f, 1.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.data.size(), -9.0f);
        const VexoCommon::Input<float> in{c.data.data(), static_cast<int>(c.data.size()),
            static_cast<int>(c.scale.size())};
        EXPECT_EQ(VexoCommon::WtsFakeQuant(in, out.data(), c.scale.data(), c.numBits, c.reciprocal), 0);
        EXPECT_EQ(out, c.want);
    }
}

TYPED_TEST(UlqTest, ClipsAndSnaps)
{
    using T = TypeParam;
    // s = 0.5, o = -2, 2 bits: lower = -1, upper = (4 - 2 - 1) * 0.5 = 0.5.
    float s = 0.5f;
    int o = -2;
    // Worked: 0.3 / 0.5 = 0.6 rounds to 1, giving 0.5; -0.25 / 0.5 = -0.5 rounds away from zero to
    // -1, giving -0.5; -3 clips to the lower bound -1.
    const std::vector<T> in = {-3, T(0.3), 2, T(-0.26), T(-0.25)};
    std::vector<T> out(in.size());
    VexoCommon::Ulq(in.data(), out.data(), static_cast<int>(in.size()), {1, &s}, {1, &o}, 2);
    EXPECT_EQ(out, (std::vector<T>{-1, T(0.5), T(0.5), T(-0.5), T(-0.5)}));
}

TYPED_TEST(UlqTest, SameBitsForOneAndEightThreads)
{
    using T = TypeParam;
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    // 100003 is not a multiple of 8, so the threads cannot all get equal shares.
    std::vector<T> in(100003);
    for (T& x : in) {
        x = static_cast<T>(u(rng));
    }
    float s = 0.0123f;
    int o = -100;
    std::vector<T> one(in.size()), eight(in.size()), serial(in.size());
    WithThreads(1, [&] { return VexoCommon::Ulq(in.data(), one.data(), static_cast<int>(in.size()), {1, &s}, {1, &o}, 8); });
    WithThreads(8, [&] { return VexoCommon::Ulq(in.data(), eight.data(), static_cast<int>(in.size()), {1, &s}, {1, &o}, 8); });
    // The rule by hand: clip to [o * s, (2^8 + o - 1) * s], then s * round(v / s).
    const T lower = static_cast<T>(static_cast<float>(o) * s);
    // With s = 0.0123 and o = -100: lower = -1.23 and upper = 155 * 0.0123 = 1.9065.
    const T upper = static_cast<T>((256.0 + o - 1) * static_cast<double>(s));
    for (size_t i = 0; i < in.size(); ++i) {
        const T v = std::min(upper, std::max(lower, in[i]));
        serial[i] = static_cast<T>(static_cast<double>(s) * std::round(static_cast<double>(v / static_cast<T>(s))));
    }
    // memcmp compares raw bytes, so even a sign-of-zero difference between the thread counts or
    // against the hand rule fails the test.
    EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(T)), 0);
    EXPECT_EQ(std::memcmp(one.data(), serial.data(), one.size() * sizeof(T)), 0);
}

TYPED_TEST(UlqTest, ClipCheckBranches)
{
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // From the cases: an empty or NaN range resets both clip values to the backups and returns
    // true. A max below zero takes the backup max, and a min above zero takes the backup min. In
    // every false case the backups then take the resulting clip values.
    struct Case {
        const char* name;
        T max, min;  // learned clip values
        T wantMax, wantMin, wantBackupMax, wantBackupMin;
        bool want;
    };
    // Backups start at (10, -10).
    const Case cases[] = {
        {"min not below max", 1, 2, 10, -10, 10, -10, true},
        {"NaN", nan, 2, 10, -10, 10, -10, true},
        {"max below zero", -1, -2, 10, -2, 10, -2, false},
        {"min above zero", 3, 1, 3, -10, 3, -10, false},
        {"range holds zero", 3, -1, 3, -1, 3, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        T max = c.max, min = c.min, backupMax = 10, backupMin = -10;
        EXPECT_EQ(VexoCommon::ClipCheck(max, min, backupMax, backupMin), c.want);
        EXPECT_EQ(max, c.wantMax);
        EXPECT_EQ(min, c.wantMin);
        EXPECT_EQ(backupMax, c.wantBackupMax);
        EXPECT_EQ(backupMin, c.wantBackupMin);
    }
}

TYPED_TEST(UlqTest, ClipGradients)
{
    using T = TypeParam;
    // Range [0, 1]: 0.1 sits at 25.5 grid steps, rounding adds half a step, 0.5 / 255.
    EXPECT_NEAR(static_cast<double>(VexoCommon::DiffFunc(T(0.1), T(1), T(0))), 0.5 / 255.0, 1e-7);
    const std::vector<T> x = {2, -1, T(0.1)};
    const std::vector<T> grad = {1, 2, 4};
    // clipMin 0 sits on the grid: E = 0. Above: gMax += g; below: gMin += g; inside +-D g.
    const std::vector<T> g = VexoCommon::UlqDiff(x.data(), grad.data(), 3, {1, 0, 1, 0});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_NEAR(static_cast<double>(g[0]), 1.0 + 4 * 0.5 / 255.0, 1e-6);
    EXPECT_NEAR(static_cast<double>(g[1]), 2.0 - 4 * 0.5 / 255.0, 1e-6);
    // Only two parameter values are passed here: the call is refused, prints its error, and
    // returns two zero gradients.
    const auto bad = CaptureStdout([&] { return VexoCommon::UlqDiff(x.data(), grad.data(), 3, {1, 0}); });
    EXPECT_EQ(bad.first, (std::vector<T>{0, 0}));
}

// Plain three-index transpose of [A][B][inner] into [B][A][inner].
template <typename T>
std::vector<T> Transposed(const std::vector<T>& in, int a, int b, int inner)
{
    std::vector<T> out(in.size());
    for (int i = 0; i < a; ++i) {
        for (int j = 0; j < b; ++j) {
            for (int r = 0; r < inner; ++r) {
                // Element (i, j, r) of the [a][b][inner] input moves to (j, i, r); with a = 2, b =
                // 3, inner = 1, input index 1 (i = 0, j = 1) lands at index 2.
                out[(j * a + i) * inner + r] = in[(i * b + j) * inner + r];
            }
        }
    }
    return out;
}

TYPED_TEST(UlqTest, TransposeAB)
{
    using T = TypeParam;
    std::vector<T> small = {0, 1, 2, 3, 4, 5};
    std::vector<int> shape = {2, 3};
    // Shape {2, 3} read as a 2 x 3 matrix becomes its 3 x 2 transpose, and the shape is swapped to
    // match.
    VexoCommon::TransposeAB(small.data(), 6, shape);
    EXPECT_EQ(small, (std::vector<T>{0, 3, 1, 4, 2, 5}));
    EXPECT_EQ(shape, (std::vector<int>{3, 2}));

    const struct {
        std::vector<int> shape;
        int a, b, inner;
    } shapes[] = {{{4, 5, 3}, 4, 5, 3}, {{3, 2, 2, 5}, 3, 2, 10}, {{1, 7}, 1, 7, 1}};
    for (const auto& c : shapes) {
        const int n = c.a * c.b * c.inner;
        std::vector<T> data(n);
        for (int i = 0; i < n; ++i) {
            data[i] = static_cast<T>(i * 3 + 1);
        }
        const std::vector<T> want = Transposed(data, c.a, c.b, c.inner);
        std::vector<int> s = c.shape;
        VexoCommon::TransposeAB(data.data(), n, s);
        EXPECT_EQ(data, want);
        std::vector<int> swapped = c.shape;
        std::swap(swapped[0], swapped[1]);
        EXPECT_EQ(s, swapped);
    }
}

TEST(TransposeAB, RejectionsLeaveDataAndShape)
{
    struct Case {
        const char* name;
        std::vector<int> shape;
        int length;
        const char* message;
    };
    const Case cases[] = {
        {"one dimension", {6}, 6, "The shape dimensions less than 2!"},
        {"wrong length", {2, 4}, 6, "The length and length calculated by shape are different!"},
        // In int both products equal the length: -2 * -3 = 6, and 65536^2 wraps to 0.
        {"negative dimensions", {-2, -3}, 6, "The shape contains a negative dimension!"},
        {"count past INT_MAX", {65536, 65536}, 0, "The length calculated by shape exceeds INT_MAX!"},
        {"count past INT_MAX, three", {2, 65536, 32768}, 0, "The length calculated by shape exceeds INT_MAX!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> data = {1, 2, 3, 4, 5, 6};
        std::vector<int> shape = c.shape;
        // The lambda returns 0 only because CaptureStdout needs a result; the test checks the
        // printed error, not a status.
        auto [status, out] = CaptureStdout([&] {
            VexoCommon::TransposeAB(data.data(), c.length, shape);
            return 0;
        });
        EXPECT_NE(out.find(std::string("[ERROR][TransposeAB][")), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // A refused call must leave both the data and the shape untouched.
        EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(shape, c.shape);
    }
}

}  // namespace
