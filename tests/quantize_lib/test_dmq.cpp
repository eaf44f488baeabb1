/*
 * Tests the host DMQ balance. Bad parameters must return util::BAD_PARAMETERS, print an error
 * report on stdout and leave the factor buffer as it was. Good inputs must give per-channel
 * factors that match hand-worked values, zero-channel repairs included. An infinite channel
 * maximum must be refused, with a report that names the channel and the side it came from. Every
 * case starts with fresh vectors and factors set to -7, so any write by a refused call shows.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dmq_balance.h"
#include "stdout_capture.h"
#include "util.h"
#include "vexo_status.h"

namespace {

// Points a FloatData at the vector's own storage, so the vector must outlive the result and its
// size must fit in unsigned.
util::FloatData Fd(std::vector<float>& v)
{
    return {static_cast<unsigned>(v.size()), v.data()};
}

TEST(DmqBalance, ParameterChecks)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        unsigned actLength;
        unsigned wtsLength;
        bool nullAct, nullWts, nullFactor;
        float strength;
        unsigned channels;
        const char* message;  // empty: accepted
    };
    // Six activations and nine weights divide evenly into 3 channels; "not divisible" uses 7. Each
    // null or empty case breaks exactly one rule, so the message found shows which check fired.
    // The NaN case matches only the tail of the message, not the printed value.
    const Case cases[] = {
        // The bounds are float constants: 0.2f and 0.8f themselves pass.
        {"0.2f", 6, 9, false, false, false, 0.2f, 3, ""},
        {"0.8f", 6, 9, false, false, false, 0.8f, 3, ""},
        {"0.5", 6, 9, false, false, false, 0.5f, 3, ""},
        {"0.19", 6, 9, false, false, false, 0.19f, 3, "migrationStrength: 0.190000 not support, should be in [0.2, 0.8]!"},
        {"0.81", 6, 9, false, false, false, 0.81f, 3, "migrationStrength: 0.810000 not support, should be in [0.2, 0.8]!"},
        {"NaN", 6, 9, false, false, false, nan, 3, "not support, should be in [0.2, 0.8]!"},
        {"null act", 6, 9, true, false, false, 0.5f, 3, "act pointer is null or length is 0!"},
        {"empty act", 0, 9, false, false, false, 0.5f, 3, "act pointer is null or length is 0!"},
        {"null wts", 6, 9, false, true, false, 0.5f, 3, "wts pointer is null or length is 0!"},
        {"no channels", 6, 9, false, false, false, 0.5f, 0, "channelNum is 0!"},
        {"not divisible", 7, 9, false, false, false, 0.5f, 3,
            "act.length: 7 or wts.length: 9 cannot be divisible by channelNum: 3!"},
        {"null factors", 6, 9, false, false, true, 0.5f, 3, "balanceFactor is null!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffers are 9 long, the most any case asks for, so an accepted case never reads past
        // them. The factors start at -7 so that a refused call that wrote anything is caught at
        // the end.
        std::vector<float> act(9, 1.0f), wts(9, 1.0f), factor(3, -7.0f);
        const util::FloatData a{c.actLength, c.nullAct ? nullptr : act.data()};
        const util::FloatData w{c.wtsLength, c.nullWts ? nullptr : wts.data()};
        auto [status, out] = CaptureStdout([&] {
            return VexoCommon::DMQBalance(a, w, c.strength, c.channels, c.nullFactor ? nullptr : factor.data());
        });
        // An empty message marks an accepted case, which must return 0 and print nothing.
        if (*c.message == '\0') {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(status, util::BAD_PARAMETERS);
            // The report must carry the checker's tag as well as the case's own text.
            EXPECT_NE(out.find("[ERROR][CheckDMQBParam]["), std::string::npos) << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_EQ(factor, std::vector<float>(3, -7.0f));
        }
    }
}

TEST(DmqBalance, Factors)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> act;
        std::vector<float> wts;
        float strength;
        std::vector<float> want;
    };
    const float root8 = 2.8284271f;  // sqrt(2) / sqrt(0.25)
    // Each case has 2 channels, so each side splits into runs of two, and the maxima are taken
    // over absolute values. The factor is actMax^s / wtsMax^(1-s); for "worked", act {1,-4 |
    // 2,0.5} gives {4,2} and wts gives {1,0.25}.
    const Case cases[] = {
        // actMax {4, 2}, wtsMax {1, 0.25}: 4^0.5 / 1^0.5 and 2^0.5 / 0.25^0.5.
        {"worked", {1, -4, 2, 0.5f}, {0.5f, -1, 0.25f, 0.25f}, 0.5f, {2.0f, root8}},
        // Channel 0 has no activations: a = 2 / root8 = b = root8 * 0.25, so it gets b / 1.
        {"zero activation channel", {0, 0, 2, 0.5f}, {0.5f, -1, 0.25f, 0.25f}, 0.5f, {0.70710677f, root8}},
        // Channel 1 has no weights: a = 4 / 2 (channel 0's balanced maximum), so 3 / 2.
        {"zero weight channel", {1, -4, 3, 0.5f}, {0.5f, -1, 0, 0}, 0.5f, {2.0f, 1.5f}},
        {"both zero in one channel", {1, -4, 0, 0}, {0.5f, -1, 0, 0}, 0.5f, {2.0f, 1.0f}},
        {"all activations zero", {0, 0, 0, 0}, {0.5f, -1, 0.25f, 0.25f}, 0.5f, {1.0f, 1.0f}},
        {"all weights zero", {1, -4, 2, 0.5f}, {0, 0, 0, 0}, 0.5f, {1.0f, 1.0f}},
        // 16^0.75 / 1^0.25 = 8 and 1 / 16^0.25 = 0.5.
        {"strength 0.75", {16, 0, 1, 0}, {1, 0, 16, 0}, 0.75f, {8.0f, 0.5f}},
        // actMax {4, 2}, wtsMax {0.5, 1}: 2 / sqrt(0.5) and sqrt(2) / 1.
        {"NaN is ignored", {1, -4, nan, 2}, {0.5f, nan, -1, 0.25f}, 0.5f, {root8, 1.4142135f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs are copied because Fd needs writable vectors. Two factor slots match the
        // channel count passed below.
        std::vector<float> act = c.act, wts = c.wts, factor(2, -7.0f);
        EXPECT_EQ(VexoCommon::DMQBalance(Fd(act), Fd(wts), c.strength, 2, factor.data()), 0);
        ASSERT_EQ(factor.size(), c.want.size());
        for (size_t i = 0; i < factor.size(); ++i) {
            EXPECT_FLOAT_EQ(factor[i], c.want[i]) << i;
        }
        // Every factor produced, the repaired ones included, must also pass the library's own
        // factor check.
        EXPECT_EQ(util::CheckBalanceFactor(factor.data(), 2), 0);
    }
}

TEST(DmqBalance, InfinityIsReportedWithItsSide)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> act;
        std::vector<float> wts;
        const char* channel;
        const char* side;
    };
    // In both cases channel 1 holds the infinity: -inf among the activations, since its absolute
    // value counts, or +inf among the weights. The report names the channel and the side.
    const Case cases[] = {
        {{1, 2, -inf, 1}, {1, 1, 1, 1}, "channel[1] max value is illegal!", "find act max value fail."},
        {{1, 2, 3, 1}, {1, 1, 1, inf}, "channel[1] max value is illegal!", "find wts max value fail."},
    };
    for (const Case& c : cases) {
        std::vector<float> act = c.act, wts = c.wts, factor(2, -7.0f);
        auto [status, out] = CaptureStdout([&] {
            return VexoCommon::DMQBalance(Fd(act), Fd(wts), 0.5f, 2, factor.data());
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(out.find(std::string("[ERROR][FindMaxValue][")), std::string::npos) << out;
        EXPECT_NE(out.find(c.channel), std::string::npos) << out;
        EXPECT_NE(out.find(c.side), std::string::npos) << out;
        // A refused call must not have written any factor.
        EXPECT_EQ(factor, std::vector<float>(2, -7.0f));
    }
}

}  // namespace
