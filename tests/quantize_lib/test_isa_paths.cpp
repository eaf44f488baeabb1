// Every instruction-set path of the CPU algorithms gives the bits of the scalar path:
// ARQ (calibration, fake quantization in both layouts, 8-bit codes), the float16 casts and
// IFMR's clip-error sweep, on values where vector code goes wrong (NaN, infinities, signed
// zeros, exact halves, grid edges, denormals), lengths that end inside a vector and starts
// that are not aligned. Paths this processor lacks are skipped.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arq.h"
#include "cast.h"
#include "hfmg.h"
#include "ifmr.h"
#include "ifmr_sweep.h"
#include "stdout_capture.h"
#include "vexo_isa.h"

namespace {

using vexo::Isa;

// Sets VEXO_ISA for the life of the object (the libraries read it on every call) and
// puts back what was there.
class IsaOverride {
public:
    explicit IsaOverride(const char* value)
    {
        const char* old = std::getenv("VEXO_ISA");
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        setenv("VEXO_ISA", value, 1);
    }
    explicit IsaOverride(Isa isa) : IsaOverride(vexo::IsaName(isa)) {}
    ~IsaOverride()
    {
        if (had_) {
            setenv("VEXO_ISA", old_.c_str(), 1);
        } else {
            unsetenv("VEXO_ISA");
        }
    }
    IsaOverride(const IsaOverride&) = delete;
    IsaOverride& operator=(const IsaOverride&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// The name CpuCastPaths gives the first path of each level.
const char* CastPathName(Isa isa)
{
    switch (isa) {
        case Isa::kAvx512:
            return "avx512";
        case Isa::kAvx2:
            return "f16c";
        default:
            return "portable";
    }
}

// The path the library takes right now, as it reports it.
std::string LibraryCastPath()
{
    const util::CpuCastPath* paths = nullptr;
    return util::CpuCastPaths(&paths) > 0 ? paths[0].name : "";
}

template <typename T>
std::vector<unsigned char> Bytes(const std::vector<T>& v)
{
    std::vector<unsigned char> b(v.size() * sizeof(T));
    if (!v.empty()) {
        std::memcpy(b.data(), v.data(), b.size());
    }
    return b;
}

// Index of the first element whose bits differ, or -1.
template <typename T>
long long FirstDifference(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size()) {
        return 0;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

// Values that break vector code, for a grid of scale 0.5 around 8 and 4 bits: exact halves
// of the grid (x / 0.5 = k + 0.5), the last codes and just beyond, signed zeros,
// infinities, NaN, denormals and magnitudes no int holds.
std::vector<double> HostileValues(bool withNan)
{
    std::vector<double> v = {0.0, -0.0, 0.25, -0.25, 0.75, -0.75, 1.25, -1.25, 63.5, 63.75, 64.0, -64.0, -64.25,
        -64.5, 3.75, -4.25, 1e-40, -1e-40, 4.9e-324, 1e30, -1e30, 3e38, -3e38, 1e300, -1e300,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 2147483647.5,
        -2147483648.5, 8388608.5, 0.4999999701976776, 0.5000000596046448};
    if (withNan) {
        v.push_back(std::numeric_limits<double>::quiet_NaN());
        v.push_back(-std::numeric_limits<double>::quiet_NaN());
    }
    return v;
}

// n values: normal noise of the given spread with the hostile values scattered through it.
template <typename T>
std::vector<T> Mixed(size_t n, double spread, bool withNan, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, spread);
    const std::vector<double> hostile = HostileValues(withNan);
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<T>(rng() % 4 == 0 ? hostile[rng() % hostile.size()] : normal(rng));
    }
    return v;
}

class IsaPaths : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override
    {
        if (!vexo::IsaSupported(GetParam())) {
            GTEST_SKIP() << "the " << vexo::IsaName(GetParam()) << " path: this processor does not have it";
        }
    }

public:
    // What f produces on the scalar path and on the path under test; each run starts from
    // its own copy of the input.
    template <typename R>
    std::pair<R, R> Both(const std::function<R()>& f)
    {
        R want;
        {
            IsaOverride scalar(Isa::kScalar);
            want = f();
        }
        IsaOverride tested(GetParam());
        EXPECT_EQ(LibraryCastPath(), CastPathName(GetParam())) << "the library did not take the path";
        return {want, f()};
    }
};

// Lengths that end in and between vector steps, starts off the vector alignment.
const size_t kLengths[] = {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 129, 1001};
const size_t kStarts[] = {0, 1, 3};

struct Grid {
    int numBits;
    float scale;
    int offset;
};

// 8 and 4 bits with and without offset; a 31-bit grid with an offset whose codes relative
// to it leave float's integers (the double lanes of float data); a tiny scale.
const Grid kGrids[] = {{8, 0.5f, 0}, {8, 0.5f, 3}, {4, 0.25f, -5}, {31, 1e-3f, 1 << 30}, {16, 1e-30f, 0}};

template <typename T>
void ExpectFakeQuantizationMatches(IsaPaths& t)
{
    const std::vector<T> input = Mixed<T>(2048, 40.0, true, 11);
    for (const Grid& g : kGrids) {
        for (size_t n : kLengths) {
            for (size_t start : kStarts) {
                SCOPED_TRACE(::testing::Message() << "bits " << g.numBits << " offset " << g.offset << " n " << n
                                                  << " start " << start);
                const auto [want, got] = t.Both<std::vector<T>>([&] {
                    std::vector<T> d(input.begin(), input.begin() + static_cast<long>(start + n + 1));
                    VexoCommon::ArqClipAndQuant(d.data() + start, static_cast<unsigned>(n), g.numBits, g.scale,
                        g.offset);
                    return d;
                });
                ASSERT_EQ(FirstDifference(want, got), -1);
            }
        }
    }
}

TEST_P(IsaPaths, ArqFakeQuantizationOfOneChannel)
{
    ExpectFakeQuantizationMatches<float>(*this);
    ExpectFakeQuantizationMatches<double>(*this);
}

template <typename T>
void ExpectInterleavedMatches(IsaPaths& t)
{
    const std::vector<T> input = Mixed<T>(4096, 40.0, true, 12);
    for (unsigned channels : {1u, 3u, 17u, 40u}) {
        std::vector<float> scale(channels);
        std::vector<int> offset(channels);
        for (unsigned c = 0; c < channels; ++c) {
            const Grid& g = kGrids[c % 3];
            scale[c] = g.scale * static_cast<float>(1 + c % 5);
            offset[c] = g.offset;
        }
        for (const bool wideOffset : {false, true}) {
            if (wideOffset) {
                offset[channels - 1] = 1 << 30;  // one channel leaves the float lanes for all
            }
            for (size_t rows : {1u, 2u, 5u, 33u}) {
                for (size_t start : kStarts) {
                    const size_t n = rows * channels;
                    SCOPED_TRACE(::testing::Message() << "channels " << channels << " rows " << rows << " start "
                                                      << start << " wide offset " << wideOffset);
                    const auto [want, got] = t.Both<std::vector<T>>([&] {
                        std::vector<T> dst(n + 2, static_cast<T>(-7));
                        VexoCommon::ArqClipAndQuantKhKwCiCo(input.data() + start, dst.data() + 1,
                            static_cast<unsigned>(n), 8, {channels, scale.data()}, {channels, offset.data()});
                        return dst;
                    });
                    ASSERT_EQ(FirstDifference(want, got), -1);
                }
            }
        }
    }
}

TEST_P(IsaPaths, ArqFakeQuantizationOfInterleavedChannels)
{
    ExpectInterleavedMatches<float>(*this);
    ExpectInterleavedMatches<double>(*this);
}

// Status, scales, offsets and weights of one calibration.
struct Calibrated {
    int status = 0;
    std::vector<float> scale;
    std::vector<int> offset;
    std::vector<unsigned char> data;
};

template <typename T>
void ExpectCalibrationMatches(IsaPaths& t)
{
    struct Case {
        size_t length;
        unsigned channels;
        bool withOffset;
        bool hostile;
    };
    // The large cases reach the parallel split and the pieces of one long channel.
    const Case cases[] = {{1001, 1, false, false}, {1001, 1, true, false}, {17 * 37, 17, false, false},
        {17 * 37, 17, true, false}, {33, 33, true, false}, {300007, 1, true, false}, {40 * 4099, 40, false, false},
        {1001, 7, false, true}, {1001, 7, true, true}};
    for (const Case& c : cases) {
        for (size_t start : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(::testing::Message() << "length " << c.length << " channels " << c.channels << " offset "
                                              << c.withOffset << " hostile " << c.hostile << " start " << start);
            // ArqQuant refuses NaN, and an infinity makes a scale illegal: the hostile cases
            // keep NaN out and check that the failure is the same on every path.
            const std::vector<T> input = Mixed<T>(c.length + start, c.hostile ? 40.0 : 0.05, false, 13);
            const VexoCommon::ArqParam param{8, c.channels > 1, c.withOffset};
            const auto [want, got] = t.Both<Calibrated>([&] {
                Calibrated r;
                std::vector<T> d = input;
                r.scale.assign(c.channels, -1.0f);
                r.offset.assign(c.channels, -1);
                r.status = CaptureStdout([&] {
                    return VexoCommon::ArqQuant(d.data() + start, static_cast<unsigned>(c.length), param,
                        {c.channels, r.scale.data()}, {c.channels, r.offset.data()});
                }).first;
                r.data = Bytes(d);
                return r;
            });
            ASSERT_EQ(want.status, got.status);
            ASSERT_EQ(FirstDifference(want.scale, got.scale), -1);
            ASSERT_EQ(want.offset, got.offset);
            ASSERT_EQ(want.data, got.data);
        }
    }
    // The interleaved calibration scans rows; NaN is no extreme there and passes.
    for (unsigned channels : {1u, 3u, 17u, 40u}) {
        for (size_t rows : {1u, 9u, 1000u}) {
            SCOPED_TRACE(::testing::Message() << "interleaved, channels " << channels << " rows " << rows);
            const std::vector<T> input = Mixed<T>(rows * channels + 1, 40.0, true, 14);
            for (const bool withOffset : {false, true}) {
                const auto [want, got] = t.Both<Calibrated>([&] {
                    Calibrated r;
                    r.scale.assign(channels, -1.0f);
                    r.offset.assign(channels, -1);
                    r.status = CaptureStdout([&] {
                        return VexoCommon::WtsArqCalibrationCpuKernel(input.data() + 1,
                            static_cast<unsigned>(rows * channels), {8, true, withOffset},
                            {channels, r.scale.data()}, {channels, r.offset.data()}, util::KH_KW_CI_CO);
                    }).first;
                    return r;
                });
                ASSERT_EQ(want.status, got.status);
                ASSERT_EQ(FirstDifference(want.scale, got.scale), -1);
                ASSERT_EQ(want.offset, got.offset);
            }
        }
    }
}

TEST_P(IsaPaths, ArqCalibration)
{
    ExpectCalibrationMatches<float>(*this);
    ExpectCalibrationMatches<double>(*this);
}

template <typename T>
void ExpectCodesMatch(IsaPaths& t)
{
    // The codes' check refuses NaN; infinities, halves and out-of-range values pass.
    const std::vector<T> input = Mixed<T>(70001, 40.0, false, 15);
    for (const Grid& g : kGrids) {
        for (unsigned channels : {1u, 7u}) {
            for (size_t n : {size_t{7} * 9, size_t{7} * 143, size_t{70000}}) {
                SCOPED_TRACE(::testing::Message() << "bits " << g.numBits << " channels " << channels << " n " << n);
                std::vector<float> scale(channels, g.scale);
                std::vector<int> offset(channels, g.offset);
                const VexoCommon::ArqParam param{static_cast<unsigned>(g.numBits), channels > 1, false};
                const auto [want, got] = t.Both<std::vector<char>>([&] {
                    std::vector<T> d(input.begin() + 1, input.begin() + 1 + static_cast<long>(n));
                    std::vector<char> out(n + 1, 0x5a);
                    const int status = CaptureStdout([&] {
                        return VexoCommon::ArqQuantRealKernel(d.data(), static_cast<unsigned>(n), param,
                            {channels, scale.data()}, {channels, offset.data()}, out.data() + 1);
                    }).first;
                    out[0] = static_cast<char>(status);
                    return out;
                });
                ASSERT_EQ(FirstDifference(want, got), -1);
            }
        }
    }
}

TEST_P(IsaPaths, ArqCodes)
{
    ExpectCodesMatch<float>(*this);
    ExpectCodesMatch<double>(*this);
}

// Every half widened, hostile floats and every float exponent narrowed, through the functors.
TEST_P(IsaPaths, Float16Casts)
{
    std::vector<unsigned short> halves(65536 + 3);
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        halves[h + 3] = static_cast<unsigned short>(h);
    }
    std::vector<float> floats = Mixed<float>(4096, 1000.0, true, 16);
    for (uint32_t e = 0; e < 256; ++e) {
        for (uint32_t low : {0u, 1u, 0x1fffu, 0x2000u, 0x7fffffu}) {
            const uint32_t bits = (e << 23) | low;
            for (const uint32_t sign : {0u, 0x80000000u}) {
                float f;
                const uint32_t b = bits | sign;
                std::memcpy(&f, &b, sizeof f);
                floats.push_back(f);
            }
        }
    }
    for (size_t start : kStarts) {
        for (size_t n : {size_t{65536}, size_t{33}, size_t{1}}) {
            SCOPED_TRACE(::testing::Message() << "start " << start << " n " << n);
            const auto [wantWide, gotWide] = Both<std::vector<float>>([&] {
                std::vector<float> out(n + 1, -1.0f);
                util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short>()(halves.data() + start,
                    out.data() + 1, static_cast<int>(n));
                return out;
            });
            ASSERT_EQ(FirstDifference(wantWide, gotWide), -1);
        }
        for (size_t n : {floats.size() - start, size_t{47}, size_t{1}}) {
            SCOPED_TRACE(::testing::Message() << "start " << start << " n " << n);
            const auto [wantNarrow, gotNarrow] = Both<std::vector<unsigned short>>([&] {
                std::vector<unsigned short> out(n + 1, 0xabcd);
                util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(floats.data() + start,
                    out.data() + 1, static_cast<int>(n));
                return out;
            });
            ASSERT_EQ(FirstDifference(wantNarrow, gotNarrow), -1);
        }
    }
}

template <typename T>
void ExpectSweepMatches(Isa isa)
{
    using VexoCommon::ifmr_detail::ClipLanes;
    using VexoCommon::ifmr_detail::kLanes;
    const auto scalar = VexoCommon::ifmr_detail::PickSweep(VexoCommon::ifmr_detail::SweepKernelsFor(Isa::kScalar),
        static_cast<const T*>(nullptr));
    const auto tested = VexoCommon::ifmr_detail::PickSweep(VexoCommon::ifmr_detail::SweepKernelsFor(isa),
        static_cast<const T*>(nullptr));
    const std::vector<T> input = Mixed<T>(3000, 3.0, true, 17);
    const std::vector<T> finite = Mixed<T>(3000, 3.0, false, 18);
    ClipLanes<T> lanes;
    for (unsigned k = 0; k < kLanes; ++k) {
        // Lane 0: halves of its grid land on exact halves of the data above. The others have
        // many steps, so that scale * code is seldom exact (where a fused multiply-add shows).
        lanes.scale[k] = static_cast<T>(k == 0 ? 0.5 : 0.003 + 0.0137 * k);
        lanes.lo[k] = static_cast<T>(-1.0 - 0.3 * k);
        lanes.hi[k] = static_cast<T>(0.5 + 0.4 * k);
    }
    for (const std::vector<T>* data : {&input, &finite}) {
        for (size_t n : kLengths) {
            for (size_t start : kStarts) {
                SCOPED_TRACE(::testing::Message() << "n " << n << " start " << start);
                std::vector<float> want(kLanes);
                std::vector<float> got(kLanes);
                scalar(data->data() + start, static_cast<unsigned>(n), lanes, want.data());
                tested(data->data() + start, static_cast<unsigned>(n), lanes, got.data());
                // A sum only tells the search whether it is NaN and, if not, its value; which
                // NaN the adder passes on depends on operand order, and nothing reads it.
                for (unsigned k = 0; k < kLanes; ++k) {
                    if (std::isnan(want[k])) {
                        EXPECT_TRUE(std::isnan(got[k])) << "lane " << k;
                        want[k] = got[k];
                    }
                }
                ASSERT_EQ(FirstDifference(want, got), -1);
            }
        }
    }
}

TEST_P(IsaPaths, IfmrClipErrorSweep)
{
    ExpectSweepMatches<float>(GetParam());
    ExpectSweepMatches<double>(GetParam());
    // And the library's own search on it: the same factors.
    for (const bool withOffset : {false, true}) {
        // Finite data: an infinity among them makes every scale illegal.
        std::vector<float> data(20001);
        std::mt19937 rng(19);
        std::normal_distribution<float> normal(0.0f, 3.0f);
        for (float& x : data) {
            x = normal(rng);
        }
        const VexoCommon::IfmrParam p{0, 8, withOffset, 0.5f, 1.2f, 0.01f, 0.999f, 0.999f};
        const auto [want, got] = Both<std::pair<float, int>>([&] {
            std::vector<float> d = data;
            float scale = -1.0f;
            int offset = -1;
            const int status = CaptureStdout([&] {
                return VexoCommon::IfmrQuant(d.data(), static_cast<unsigned>(d.size()), p, {1, &scale}, {1, &offset});
            }).first;
            EXPECT_EQ(status, 0);
            return std::make_pair(scale, offset);
        });
        EXPECT_EQ(FirstDifference(std::vector<float>{want.first}, std::vector<float>{got.first}), -1);
        EXPECT_EQ(want.second, got.second);
    }
}

// A float histogram of bins of the given width from lower, counts as given.
std::vector<VexoCommon::DataBin<float>> Bins(const std::vector<unsigned>& counts, float lower, float width)
{
    std::vector<VexoCommon::DataBin<float>> bins;
    for (size_t j = 0; j < counts.size(); ++j) {
        bins.emplace_back(counts[j], lower + static_cast<float>(j) * width, lower + static_cast<float>(j + 1) * width);
    }
    return bins;
}

// n bin counts of a bell of the given height, every zeroEvery-th bin empty (0: none) and
// the outer eighth on each side empty.
std::vector<unsigned> BellCounts(size_t n, double height, size_t zeroEvery, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned> counts(n, 0);
    for (size_t j = n / 8; j < n - n / 8; ++j) {
        const double x = (static_cast<double>(j) - n / 2.0) / (n / 6.0);
        counts[j] = static_cast<unsigned>(height * std::exp(-x * x / 2)) + rng() % 3;
        if (zeroEvery != 0 && j % zeroEvery == 0) {
            counts[j] = 0;
        }
    }
    return counts;
}

// Calls check(histogram, numLevels, literal) for every case, literal being the losses of the
// literal loss loop, which no instruction set changes. Densities with empty stretches; bin
// widths whose level spacing straddles the float epsilon (groups with idle lanes), whose
// cubes land among the float subnormals (the product of a third is unsure, the group is swept
// again with the division) or overflow; sizes whose candidate counts end inside a lane group.
template <typename Check>
void ForEachLossCase(const Check& check)
{
    struct Case {
        size_t bins;
        size_t zeroEvery;
        float lower;
        float width;
    };
    const Case cases[] = {{1000, 0, -2.0f, 4e-3f}, {777, 2, -1.0f, 3e-3f}, {2048, 5, 0.5f, 1e-3f},
        {1000, 0, -2.5e-5f, 5e-8f}, {613, 3, 1.0f, 1e-9f}, {900, 0, -1e-12f, 3e-15f}, {1000, 7, -4e36f, 8e33f},
        {517, 0, -3e12f, 1.2e10f}, {5, 0, -1.0f, 0.5f}, {2, 0, 0.0f, 1.0f}};
    size_t offLaneWidth = 0;
    for (const Case& c : cases) {
        const std::vector<VexoCommon::DataBin<float>> histogram =
            Bins(BellCounts(c.bins, 5000.0, c.zeroEvery, 23), c.lower, c.width);
        for (const unsigned numLevels : {2u, 16u, 256u}) {
            SCOPED_TRACE(::testing::Message() << c.bins << " bins of width " << c.width << ", " << numLevels
                                              << " levels");
            std::vector<float> literal;
            std::vector<VexoCommon::DataBin<float>> bins = histogram;
            ASSERT_TRUE(VexoCommon::HfmgCandidateLossesOnPath(bins, numLevels, 0, literal));
            offLaneWidth += literal.size() % 16 != 0 ? 1 : 0;
            check(histogram, numLevels, literal);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(offLaneWidth, 0u);
}

// The lanes the search takes on one path: losses of every candidate side by side.
std::vector<float> LaneLosses(const std::vector<VexoCommon::DataBin<float>>& histogram, unsigned numLevels)
{
    std::vector<VexoCommon::DataBin<float>> b = histogram;
    std::vector<float> losses;
    EXPECT_TRUE(VexoCommon::HfmgCandidateLossesOnPath(b, numLevels, 1, losses));
    return losses;
}

TEST_P(IsaPaths, HfmgCandidateLosses)
{
    ForEachLossCase([this](const std::vector<VexoCommon::DataBin<float>>& histogram, unsigned numLevels,
                        const std::vector<float>& literal) {
        const auto [want, got] = Both<std::vector<float>>([&] { return LaneLosses(histogram, numLevels); });
        ASSERT_EQ(FirstDifference(literal, want), -1);
        ASSERT_EQ(FirstDifference(literal, got), -1);
    });
}

// The one place where the scalar path has a judge of its own: the literal loss loop. Runs
// on every processor, whatever vector paths it has.
TEST(IsaScalarPath, HfmgCandidateLossesAreTheLiteralLoop)
{
    IsaOverride scalar(Isa::kScalar);
    ASSERT_EQ(LibraryCastPath(), CastPathName(Isa::kScalar)) << "the library did not take the path";
    ForEachLossCase([](const std::vector<VexoCommon::DataBin<float>>& histogram, unsigned numLevels,
                        const std::vector<float>& literal) {
        ASSERT_EQ(FirstDifference(literal, LaneLosses(histogram, numLevels)), -1);
    });
}

TEST_P(IsaPaths, HfmgCompute)
{
    const std::vector<VexoCommon::DataBin<float>> histogram = Bins(BellCounts(2048, 20000.0, 9, 29), -3.0f, 3e-3f);
    for (const bool withOffset : {false, true}) {
        for (const unsigned numBits : {4u, 8u}) {
            const auto [want, got] = Both<std::pair<float, int>>([&] {
                std::vector<VexoCommon::DataBin<float>> bins = histogram;
                float scale = -1.0f;
                int offset = -1;
                EXPECT_EQ(VexoCommon::HfmgCompute(bins, scale, offset, {numBits, withOffset, 2048}), 0);
                return std::make_pair(scale, offset);
            });
            EXPECT_EQ(FirstDifference(std::vector<float>{want.first}, std::vector<float>{got.first}), -1);
            EXPECT_EQ(want.second, got.second);
        }
    }
}

// n values of normal noise with NaNs scattered through it (withNan), the minimum in the
// middle of the second piece of the team and the maximum in the scalar tail of the last.
template <typename T>
std::vector<T> MergeBatch(size_t n, double spread, bool withNan, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, spread);
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<T>(withNan && i % 97 == 5 ? std::numeric_limits<double>::quiet_NaN() : normal(rng));
    }
    v[(1u << 16) + 12345] = static_cast<T>(-10.0 * spread);
    v[n - 2] = static_cast<T>(10.0 * spread);
    return v;
}

// The bins of two merged batches: the first sets the range, the second widens it (the new
// batch counted from another start); both span several pieces of the team with a tail.
template <typename T>
void ExpectMergeMatches(IsaPaths& t)
{
    for (const bool withNan : {false, true}) {
        const std::vector<T> first = MergeBatch<T>(100003, 0.5, withNan, 31);
        const std::vector<T> second = MergeBatch<T>(200017, 2.0, withNan, 37);
        for (const int nbins : {1, 7, 2048, 5000}) {
            SCOPED_TRACE(::testing::Message() << nbins << " bins, NaN " << withNan);
            const auto [want, got] = t.Both<std::vector<T>>([&] {
                std::vector<T> a = first;
                std::vector<T> b = second;
                std::vector<VexoCommon::DataBin<T>> bins;
                EXPECT_EQ(VexoCommon::HfmgMerge(nbins, bins, {static_cast<unsigned>(a.size()), a.data()}), 0);
                EXPECT_EQ(VexoCommon::HfmgMerge(nbins, bins, {static_cast<unsigned>(b.size()), b.data()}), 0);
                std::vector<T> flat;
                for (const auto& bin : bins) {
                    flat.push_back(static_cast<T>(bin.count));
                    flat.push_back(bin.lower);
                    flat.push_back(bin.upper);
                }
                return flat;
            });
            ASSERT_EQ(FirstDifference(want, got), -1);
        }
    }
}

TEST_P(IsaPaths, HfmgMerge)
{
    ExpectMergeMatches<float>(*this);
    ExpectMergeMatches<double>(*this);
}

// The vector paths are judged against the scalar one, which set against itself would prove
// nothing; its own judge is the literal loss loop (IsaScalarPath).
INSTANTIATE_TEST_SUITE_P(EveryPath, IsaPaths, ::testing::Values(Isa::kAvx2, Isa::kAvx512),
    [](const ::testing::TestParamInfo<Isa>& info) { return std::string(vexo::IsaName(info.param)); });

// VEXO_ISA caps the choice: a known level the processor has is taken, an empty value is no
// cap, anything else is ignored.
TEST(IsaChoice, EnvironmentCapsTheLevel)
{
    const Isa best = vexo::BestIsa();
    EXPECT_TRUE(vexo::IsaSupported(Isa::kScalar));
    EXPECT_TRUE(vexo::IsaSupported(best));
    for (int i = 0; i < vexo::kIsaCount; ++i) {
        const Isa isa = static_cast<Isa>(i);
        IsaOverride o(isa);
        const Isa expected = vexo::IsaSupported(isa) ? isa : best;
        EXPECT_EQ(vexo::ActiveIsa(), expected) << vexo::IsaName(isa);
        EXPECT_EQ(LibraryCastPath(), CastPathName(expected)) << vexo::IsaName(isa);
    }
    for (const char* ignored : {"", "AVX2", "avx2 ", "sse", "avx512f"}) {
        IsaOverride o(ignored);
        EXPECT_EQ(vexo::ActiveIsa(), best) << '"' << ignored << '"';
        EXPECT_EQ(LibraryCastPath(), CastPathName(best)) << '"' << ignored << '"';
    }
}

}  // namespace
