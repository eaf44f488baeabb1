// The rules shared by the scale and offset derivations of HFMG, IFMR and NUQ (scale_offset.h)
// and the IFMR candidate search (ifmr_core.h), each on its edges, where the layers' own
// tests pass only through the common cases.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ifmr_core.h"
#include "scale_offset.h"
#include "stdout_capture.h"
#include "vexo_status.h"

namespace {

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenormal = 1e-40f;

template <typename F>
bool SameBits(F a, F b)
{
    return (a != a && b != b) || std::memcmp(&a, &b, sizeof a) == 0;
}

template <typename Policy, typename F>
std::pair<int, F> Repaired(F scale)
{
    const int status = CaptureStdout([&] { return Policy::Apply(scale); }).first;
    return {status, scale};
}

TEST(ScaleRepair, EachPolicyOnItsEdges)
{
    struct Case {
        const char* policy;
        float in;
        float out;
        int status;
    };
    const int kIllegal = util::ILLEGAL_SCALE;
    const Case cases[] = {
        // util::ProcessScale: tiny, zero and negative become 1; too large or NaN is refused
        // as is.
        {"reject", 0.0f, 1.0f, 0},
        {"reject", -0.5f, 1.0f, 0},
        {"reject", kDenormal, 1.0f, 0},
        {"reject", -kInfF, 1.0f, 0},
        {"reject", FLT_EPSILON, FLT_EPSILON, 0},
        {"reject", 8388608.0f, 8388608.0f, 0},
        {"reject", 8388609.0f, 8388609.0f, kIllegal},
        {"reject", kInfF, kInfF, kIllegal},
        {"reject", kNanF, kNanF, kIllegal},
        // Below DBL_EPSILON as floats becomes 1; nothing is refused, however large.
        {"belowDbl", 0.0f, 1.0f, 0},
        {"belowDbl", -0.5f, 1.0f, 0},
        {"belowDbl", kDenormal, 1.0f, 0},
        {"belowDbl", static_cast<float>(DBL_EPSILON), static_cast<float>(DBL_EPSILON), 0},
        {"belowDbl", 8388609.0f, 8388609.0f, 0},
        {"belowDbl", kInfF, kInfF, 0},
        {"belowDbl", kNanF, kNanF, 0},
        // A tiny magnitude becomes 1; a negative scale of larger magnitude passes.
        {"tinyMagnitude", 0.0f, 1.0f, 0},
        {"tinyMagnitude", -1e-20f, 1.0f, 0},
        {"tinyMagnitude", kDenormal, 1.0f, 0},
        {"tinyMagnitude", -0.5f, -0.5f, 0},
        {"tinyMagnitude", -kInfF, -kInfF, 0},
        {"tinyMagnitude", kNanF, kNanF, 0},
        // Only NaN and zero become 1.
        {"nanOrZero", kNanF, 1.0f, 0},
        {"nanOrZero", 0.0f, 1.0f, 0},
        {"nanOrZero", -0.0f, 1.0f, 0},
        {"nanOrZero", kDenormal, kDenormal, 0},
        {"nanOrZero", -2.0f, -2.0f, 0},
        {"nanOrZero", kInfF, kInfF, 0},
    };
    for (const Case& c : cases) {
        const std::string policy = c.policy;
        std::pair<int, float> got;
        if (policy == "reject") {
            got = Repaired<util::RejectIllegalScale>(c.in);
        } else if (policy == "belowDbl") {
            got = Repaired<util::OneBelowDblEpsilon>(c.in);
        } else if (policy == "tinyMagnitude") {
            got = Repaired<util::OneForTinyMagnitude>(c.in);
        } else {
            got = Repaired<util::OneForNanOrZero>(c.in);
        }
        EXPECT_EQ(got.first, c.status) << c.policy << " " << c.in;
        EXPECT_TRUE(SameBits(got.second, c.out)) << c.policy << " " << c.in << " gave " << got.second;
    }
}

TEST(ScaleRepair, DoubleScalesUseDoubleLimits)
{
    struct Case {
        const char* policy;
        double in;
        double out;
        int status;
    };
    const Case cases[] = {
        {"reject", 1e-17, 1.0, 0},
        {"reject", 4503599627370496.0, 4503599627370496.0, 0},              // 2^52
        {"reject", 4503599627370497.0, 4503599627370497.0, util::ILLEGAL_SCALE},
        {"reject", kInf, kInf, util::ILLEGAL_SCALE},
        {"tinyMagnitude", 1e-17, 1.0, 0},
        {"tinyMagnitude", -1e-300, 1.0, 0},
        {"tinyMagnitude", DBL_EPSILON, DBL_EPSILON, 0},
        // Tiny as a double, not as a float: the double overload compares in double.
        {"tinyMagnitude", 1e-10, 1e-10, 0},
    };
    for (const Case& c : cases) {
        const std::pair<int, double> got = std::string(c.policy) == "reject"
            ? Repaired<util::RejectIllegalScale>(c.in)
            : Repaired<util::OneForTinyMagnitude>(c.in);
        EXPECT_EQ(got.first, c.status) << c.policy << " " << c.in;
        EXPECT_TRUE(SameBits(got.second, c.out)) << c.policy << " " << c.in << " gave " << got.second;
    }
}

// The offset rules agree on every quotient whose code fits; they part where the code
// saturates, where float arithmetic rounds, and on NaN.
TEST(OffsetRules, AgreeInRangeAndPartAtTheEdges)
{
    struct Case {
        double quotient;
        double half;
        int saturateFirst;
        int inDouble;
        int inFloat;
    };
    const Case cases[] = {
        {2.5, 128, -131, -131, -131},
        {-2.5, 128, -125, -125, -125},
        {0.49, 0, 0, 0, 0},
        // The code saturates at INT_MIN first, and -INT_MIN - 128 fits again.
        {-3e9, 128, 2147483520, INT_MAX, INT_MAX},
        {3e9, 128, INT_MIN, INT_MIN, INT_MIN},
        // -1 - 2^24 is not a float: float arithmetic lands on -2^24.
        {16777216.0, 1, -16777217, -16777217, -16777216},
        // A NaN quotient: a code of 0 leaves -half; subtracted in floating point it is NaN, 0.
        {std::nan(""), 128, -128, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::SaturateCodeThenSubtract::Of(c.quotient, c.half), c.saturateFirst) << c.quotient;
        EXPECT_EQ(util::SubtractInDouble::Of(c.quotient, c.half), c.inDouble) << c.quotient;
        EXPECT_EQ(util::SubtractInFloat::Of(static_cast<float>(c.quotient), c.half), c.inFloat) << c.quotient;
    }
}

TEST(LevelCounts, PowersOfTwoAsPowGivesThem)
{
    for (unsigned int e = 0; e < 1100; ++e) {
        EXPECT_TRUE(SameBits(util::Pow2(e), std::pow(2.0, static_cast<double>(e)))) << e;
    }
    for (unsigned int e : {2047u, 2048u, 2049u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_TRUE(SameBits(util::Pow2(e), std::pow(2.0, static_cast<double>(e)))) << e;
    }
}

TEST(LevelCounts, ZeroAndWideGrids)
{
    struct Case {
        unsigned int numBits;
        double levels;
        double halfUnsigned;
        int half;
        int halfMinusOne;
    };
    const Case cases[] = {
        // n - 1 unsigned makes the half infinite at 0 bits; taken signed, there is no level.
        {0, 0.0, kInf, 0, 0},
        {1, 1.0, 1.0, 1, 0},
        {8, 255.0, 128.0, 128, 127},
        {31, 2147483647.0, 1073741824.0, 1073741824, 1073741823},
        {32, 4294967295.0, 2147483648.0, INT_MAX, INT_MAX},
        {1024, kInf, std::ldexp(1.0, 1023), INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::LevelsWithOffset(c.numBits), c.levels) << c.numBits;
        EXPECT_EQ(util::HalfPowerUnsigned(c.numBits), c.halfUnsigned) << c.numBits;
        EXPECT_EQ(util::HalfLevels(c.numBits), c.half) << c.numBits;
        EXPECT_EQ(util::HalfLevelsMinusOne(c.numBits), c.halfMinusOne) << c.numBits;
    }
}

TEST(BestCandidate, StartRulesDecideNanAndBoundErrors)
{
    struct Case {
        const char* name;
        std::vector<float> errors;  // candidate i scored errors[i]
        bool firstScored;           // FirstScoredLeads: a candidate leads
        unsigned int firstIndex;
        bool beatMax;  // MustBeat(FLT_MAX)
        unsigned int beatMaxIndex;
        bool beatInf;  // MustBeat(+inf)
        unsigned int beatInfIndex;
    };
    const Case cases[] = {
        {"none scored", {}, false, 0, false, 0, false, 0},
        {"equal errors keep the earlier", {5.0f, 3.0f, 3.0f}, true, 1, true, 1, true, 1},
        {"a NaN first error keeps the lead only without a bound", {kNanF, 1.0f}, true, 0, true, 1, true, 1},
        {"a later NaN never leads", {2.0f, kNanF, 1.0f}, true, 2, true, 2, true, 2},
        {"FLT_MAX beats only +inf", {FLT_MAX}, true, 0, false, 0, true, 0},
        {"+inf beats no bound", {kInfF}, true, 0, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        auto first = VexoCommon::BestCandidate<float>::FirstScoredLeads();
        auto beatMax = VexoCommon::BestCandidate<float>::MustBeat(FLT_MAX);
        auto beatInf = VexoCommon::BestCandidate<float>::MustBeat(kInfF);
        for (unsigned int i = 0; i < c.errors.size(); ++i) {
            first.Take(i, c.errors[i]);
            beatMax.Take(i, c.errors[i]);
            beatInf.Take(i, c.errors[i]);
        }
        EXPECT_EQ(first.scored, c.firstScored) << c.name;
        EXPECT_EQ(first.index, c.firstIndex) << c.name;
        EXPECT_EQ(beatMax.scored, c.beatMax) << c.name;
        EXPECT_EQ(beatMax.index, c.beatMaxIndex) << c.name;
        EXPECT_EQ(beatInf.scored, c.beatInf) << c.name;
        EXPECT_EQ(beatInf.index, c.beatInfIndex) << c.name;
    }
}

TEST(BestCandidate, RunCandidatesSkipsAndStopsAtTheFirstFailure)
{
    // Candidate 1 has the least error but is skipped; candidate 3 fails, so 4 is never scored.
    const std::vector<float> errors = {4.0f, 0.5f, 2.0f, 0.0f, 0.1f};
    std::vector<unsigned int> scored;
    auto leader = VexoCommon::BestCandidate<float>::MustBeat(kInfF);
    const int ret = VexoCommon::RunCandidates(errors.size(), leader, [&](unsigned int i, bool& skipped, float& e) {
        scored.push_back(i);
        if (i == 1) {
            skipped = true;
            return util::SUCCESS;
        }
        e = errors[i];
        return i == 3 ? util::CUDA_FAILED : util::SUCCESS;
    });
    EXPECT_EQ(ret, util::CUDA_FAILED);
    EXPECT_EQ(scored, (std::vector<unsigned int>{0, 1, 2, 3}));
    EXPECT_TRUE(leader.scored);
    EXPECT_EQ(leader.index, 2u);  // the failing candidate's error takes no part
}

}  // namespace
