/*
 * Tests for ARQ weight quantization. Calibration picks a scale and offset per tensor or per
 * channel, fake quantization snaps float or double weights onto that grid in place, and
 * QuantRealDoublePython writes the low byte of each integer code. Results are checked three ways:
 * against hand-worked tables, bit for bit against literal single-threaded loops at several thread
 * counts, and against the error status and stdout text captured by CaptureStdout. Caller buffers
 * are prefilled with sentinels (-7, 99, 5), so each test can also show which entries an entry
 * point wrote before it stopped, and that a failed check writes nothing.
 */
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arq.h"
#include "omp_threads.h"
#include "quant_math.h"
#include "stdout_capture.h"
#include "util.h"
#include "vexo_status.h"

namespace {

using VexoCommon::ArqParam;

// Owns the caller-side scale and offset arrays, one slot per channel, prefilled with -7 so an
// untouched slot stays recognisable. Scale() and Offset() wrap the vectors' current storage and
// size as util::FloatData / util::IntData views, and the library writes straight into them. Take
// the views after any resize, as the NaN test does when it shrinks the offsets.
struct Channels {
    explicit Channels(size_t n, float fillScale = -7.0f, int fillOffset = -7)
        : scale(n, fillScale), offset(n, fillOffset) {}
    util::FloatData Scale() { return {static_cast<unsigned>(scale.size()), scale.data()}; }
    util::IntData Offset() { return {static_cast<unsigned>(offset.size()), offset.data()}; }
    std::vector<float> scale;
    std::vector<int> offset;
};

// One hand-worked row. The input is held as double so the float entry and the double entry see the
// same values. channels is the number of scale/offset slots, and quantized is the expected output
// at float precision for both element types.
struct ArqCase {
    const char* name;
    std::vector<double> data;
    unsigned channels;
    ArqParam param;
    std::vector<float> scale;
    std::vector<int> offset;
    std::vector<float> quantized;
};

// Expected values are worked out by hand from the grid rule, not from the code.
const ArqCase kArqCases[] = {
    {"extreme is the negative side", {-1.0, 0.5}, 1, {8, false, false}, {0.0078125f}, {0}, {-1.0f, 0.5f}},
    {"tie takes the minimum", {-1.0, 1.0}, 1, {8, false, false}, {0.0078125f}, {0}, {-1.0f, 0.9921875f}},
    {"positive extreme over qmax", {1.0, 0.25}, 1, {8, false, false}, {1.0f / 127.0f}, {0},
        {1.0f, 32.0f * (1.0f / 127.0f)}},
    {"with offset widens to zero", {0.5, 1.0}, 1, {8, false, true}, {1.0f / 255.0f}, {-128},
        {127.0f * (1.0f / 255.0f), 255.0f * (1.0f / 255.0f)}},
    {"all zero repairs the scale", {0.0, 0.0, 0.0}, 1, {8, false, false}, {1.0f}, {0}, {0.0f, 0.0f, 0.0f}},
    {"three bits", {-4.0, 1.6, 3.0}, 1, {3, false, false}, {1.0f}, {0}, {-4.0f, 2.0f, 3.0f}},
    {"per channel", {-1.0, 0.5, 2.0, 1.0}, 2, {8, true, false}, {0.0078125f, 2.0f / 127.0f}, {0, 0},
        {-1.0f, 0.5f, 2.0f, 64.0f * (2.0f / 127.0f)}},
    {"per channel with offset", {-2.0, -0.7, 1.0, 3.0}, 2, {4, true, true}, {2.0f / 15.0f, 3.0f / 15.0f}, {7, -8},
        {-2.0f, -5.0f * (2.0f / 15.0f), 5.0f * (3.0f / 15.0f), 15.0f * (3.0f / 15.0f)}},
};

// Row "tie takes the minimum": |1| > |-1| is false, so the extreme is -1, and the scale is -1 /
// -128 = 0.0078125. Then 1.0 / 0.0078125 = 128 clamps to 127, giving 0.9921875. Each row runs
// through ArqQuantFloatPython, ArqQuantDoublePython and the ArqQuant template, each on its own
// copy with fresh sentinels, so one entry's writes cannot hide another's missed write.
TEST(ArqQuant, CalibratesAndFakeQuantizesBothElementTypes)
{
    for (const ArqCase& c : kArqCases) {
        SCOPED_TRACE(c.name);
        std::vector<float> f(c.data.begin(), c.data.end());
        Channels cf(c.channels);
        EXPECT_EQ(ArqQuantFloatPython(f.data(), f.size(), c.param, cf.Scale(), cf.Offset()), 0);
        EXPECT_EQ(cf.scale, c.scale);
        EXPECT_EQ(cf.offset, c.offset);
        EXPECT_EQ(f, c.quantized);

        std::vector<double> d = c.data;
        Channels cd(c.channels);
        EXPECT_EQ(ArqQuantDoublePython(d.data(), d.size(), c.param, cd.Scale(), cd.Offset()), 0);
        EXPECT_EQ(cd.scale, c.scale);
        EXPECT_EQ(cd.offset, c.offset);
        // Double weights come back at float precision.
        EXPECT_EQ(std::vector<float>(d.begin(), d.end()), c.quantized);
        // Each double result must be exactly representable as a float: casting it to float and
        // back gives the same value.
        for (double v : d) {
            EXPECT_EQ(v, static_cast<double>(static_cast<float>(v)));
        }

        std::vector<float> viaTemplate(c.data.begin(), c.data.end());
        Channels ct(c.channels);
        EXPECT_EQ(VexoCommon::ArqQuant(viaTemplate.data(), viaTemplate.size(), c.param, ct.Scale(), ct.Offset()), 0);
        EXPECT_EQ(viaTemplate, c.quantized);
    }
}

TEST(ArqQuant, HalfwayValueAfterFloatDivision)
{
    // 0.5 / (1/255) is 127.49999 in float: rounds to 127, not 128.
    std::vector<float> f = {0.5f, 1.0f};
    Channels ch(1);
    ASSERT_EQ(ArqQuantFloatPython(f.data(), 2, {8, false, true}, ch.Scale(), ch.Offset()), 0);
    EXPECT_FLOAT_EQ(ch.scale[0], 0.0039215689f);
    // 127 * 0.0039215689 is 0.49803925. Code 128 would have clamped to 127 after the offset, but
    // it would have shown up as the wrong offset or value on the second element.
    EXPECT_EQ(f[0], 0.49803925f);
    EXPECT_EQ(f[1], 1.0f);
}

TEST(ArqQuant, DoubleWeightsDivideInDouble)
{
    // Range [-0.559633, 1]: the scale is (1 + 0.559633) / 255 rounded to float, 0.0061162077.
    // 0.559633 / scale is 91.4999994 in double (offset -128 + 91) but 91.5 in float (-128 + 92).
    const float s = 0.00611620768904686f;
    // Only the scale is stored as float. The division of the minimum by that scale stays in
    // double, which is what separates offset -37 from -36 here.
    std::vector<double> d = {-0.559633, 1.0};
    Channels ch(1);
    ASSERT_EQ(ArqQuantDoublePython(d.data(), 2, {8, false, true}, ch.Scale(), ch.Offset()), 0);
    EXPECT_EQ(ch.scale[0], s);
    EXPECT_EQ(ch.offset[0], -37);
    // -0.559633 / s rounds to -91, code -128; 1 / s is 163.50000700, code 127 (clamped).
    EXPECT_EQ(d, (std::vector<double>{-91.0f * s, 164.0f * s}));
}

// Each entry calibrates a tensor holding +inf, which gives an infinite scale and ILLEGAL_SCALE.
// The text after the entry's last "[ERROR][<entry>][" tag must be that entry's own message, so
// each wrapper has to log last, under its own name and with its own wording.
TEST(ArqQuant, CalibrationFailureMessagesNameTheirEntry)
{
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"ArqQuantFloatPython", "WtsArqCalibrationCpuKernel float of format CO_CI_KH_KW failed.\n"},
        {"ArqQuantDoublePython", "WtsArqCalibrationCpuKernel double of format CO_CI_KH_KW failed.\n"},
        {"ArqQuant", "WtsArqCalibrationCpuKernel of format CO_CI_KH_KW failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double inf = std::numeric_limits<double>::infinity();
        std::vector<double> d = {1.0, inf};
        std::vector<float> f = {1.0f, static_cast<float>(inf)};
        Channels ch(1);
        const std::string entry = c.name;
        // The lambda dispatches on the entry name. Every branch returns an int status, so
        // CaptureStdout yields the status paired with everything printed.
        auto [status, out] = CaptureStdout([&] {
            if (entry == "ArqQuantFloatPython") {
                return ArqQuantFloatPython(f.data(), 2, {8, false, false}, ch.Scale(), ch.Offset());
            }
            if (entry == "ArqQuantDoublePython") {
                return ArqQuantDoublePython(d.data(), 2, {8, false, false}, ch.Scale(), ch.Offset());
            }
            return VexoCommon::ArqQuant(d.data(), 2, {8, false, false}, ch.Scale(), ch.Offset());
        });
        EXPECT_EQ(status, util::ILLEGAL_SCALE);
        const std::string last = "[ERROR][" + entry + "][";
        // rfind, because the inner kernels print their own error lines before the wrapper's final
        // one.
        const size_t at = out.rfind(last);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(out.find("] ", at + last.size()) + 2), c.message) << out;
    }
}

// In KH_KW_CI_CO element i belongs to channel i mod channels, so with 2 channels channel 0 sees
// {1, 2} and channel 1 sees {-4, 8}. Both positive extremes (2 and 8) divide by 127.
TEST(ArqCalibration, KhKwCiCoUsesEveryCthElement)
{
    const std::vector<float> data = {1.0f, -4.0f, 2.0f, 8.0f};
    Channels ch(2);
    ASSERT_EQ(VexoCommon::WtsArqCalibrationCpuKernel(data.data(), 4, ArqParam{8, true, false}, ch.Scale(),
                  ch.Offset(), util::KH_KW_CI_CO),
        0);
    EXPECT_EQ(ch.scale[0], 2.0f / 127.0f);  // {1, 2}
    EXPECT_EQ(ch.scale[1], 8.0f / 127.0f);  // {-4, 8}

    // Channel 0 {127, 2} gets scale 1, channel 1 {-16, 8} scale 1/8: both exact on the grid.
    const std::vector<float> exact = {127.0f, -16.0f, 2.0f, 8.0f};
    ASSERT_EQ(VexoCommon::WtsArqCalibrationCpuKernel(exact.data(), 4, ArqParam{8, true, false}, ch.Scale(),
                  ch.Offset(), util::KH_KW_CI_CO),
        0);
    // Channel 0: extreme 127 / 127 gives 1. Channel 1: extreme -16 beats 8 in magnitude, and -16 /
    // -128 gives 0.125. So -16 maps to code -128 and 8 to 64, both on the grid.
    EXPECT_EQ(ch.scale, (std::vector<float>{1.0f, 0.125f}));
    std::vector<float> out(4);
    // This path reads from one buffer and writes another, so exact grid points must come out
    // unchanged.
    VexoCommon::ArqClipAndQuantKhKwCiCo(exact.data(), out.data(), 4, 8, ch.Scale(), ch.Offset());
    EXPECT_EQ(out, exact);

    float max = -1e30f, min = 1e30f;
    // Channel 0 of 0 channels: the interleaved min/max search reports ZERO_DIVISOR.
    EXPECT_EQ(VexoCommon::FindMaxAndMinValueKhKwCiCo(data.data(), 4, max, min, 0u, 0u), util::ZERO_DIVISOR);
}

TEST(ArqCalibration, KhKwCiCoMatchesTheTransposedTensor)
{
    // Element i of KH_KW_CI_CO belongs to channel i mod C; laid out channel-major, the same
    // values must give the same bits through the contiguous path.
    const unsigned channels = 7, perChannel = 13;
    std::vector<double> interleaved(channels * perChannel), major(channels * perChannel);
    unsigned seed = 12345;
    for (unsigned i = 0; i < interleaved.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        // seed >> 8 stays below 2^24, so the int cast is non-negative and the value lies in [-1,
        // 1]. It is then stretched by 1 + channel so each channel has its own range.
        interleaved[i] = (static_cast<int>(seed >> 8) % 20001 - 10000) * 1e-4 * (1 + i % channels);
        // Transposes into channel-major order. For example, with 7 channels and 13 per channel, i
        // = 8 is channel 1, position 1, and lands at major[14].
        major[(i % channels) * perChannel + i / channels] = interleaved[i];
    }
    for (bool withOffset : {false, true}) {
        Channels a(channels), b(channels);
        const ArqParam param{8, true, withOffset};
        ASSERT_EQ(VexoCommon::WtsArqCalibrationCpuKernel(interleaved.data(), interleaved.size(), param, a.Scale(),
                      a.Offset(), util::KH_KW_CI_CO),
            0);
        ASSERT_EQ(VexoCommon::WtsArqCalibrationCpuKernel(major.data(), major.size(), param, b.Scale(), b.Offset(),
                      util::CO_CI_KH_KW),
            0);
        EXPECT_EQ(a.scale, b.scale);
        EXPECT_EQ(a.offset, b.offset);
    }
}

// Each row trips one parameter check. Several rows trip more than one: the NaN row also has 3
// scales against 1 offset, and the NaN message must be the one reported. This shows the NaN check
// runs before the length comparisons.
TEST(ArqQuant, OrderedChecksAndMessages)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> data;
        bool nullData;
        unsigned length;
        ArqParam param;
        unsigned scales;
        unsigned offsets;
        const char* message;
    };
    const Case cases[] = {
        {{1, 2}, true, 2, {8, true, false}, 1, 1, "Empty pointer"},
        {{1, 2}, false, 0, {8, true, false}, 1, 1, "input data length = 0."},
        {{1, nan}, false, 2, {8, true, false}, 3, 1, "Exist NaN in input data, cannot do ARQ quantize."},
        {{1, 2}, false, 2, {8, true, false}, 2, 1, "scale.length = 2, offset.length = 1"},
        {{1, 2}, false, 2, {8, false, false}, 2, 2, "arqParam.channelWise = 0, scale.length = 2"},
        {{1, 2}, false, 2, {8, true, false}, 0, 0, "scale.length = 0 should not be 0."},
        {std::vector<float>(10, 1.0f), false, 10, {8, true, false}, 3, 3, "input data length = 10, scale.length = 3"},
        {{1, 2}, false, 2, {2, true, false}, 1, 1, "arqParam.numBits = 2, it should be greater than 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<float> data = c.data;
        const std::vector<float> before = data;
        std::vector<float> scale(c.scales, -7.0f);
        std::vector<int> offset(c.offsets, -7);
        auto [status, out] = CaptureStdout([&] {
            return ArqQuantFloatPython(c.nullData ? nullptr : data.data(), c.length, c.param,
                {c.scales, scale.data()}, {c.offsets, offset.data()});
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(out.find(std::string("[ERROR][CheckArqParams][")), std::string::npos) << out;
        // The message must follow the tag's closing "] " and end the line, so a longer message
        // that merely contains it does not match.
        EXPECT_NE(out.find(std::string("] ") + c.message + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("[ERROR][ArqQuantFloatPython]["), std::string::npos) << out;
        EXPECT_NE(out.find("CheckArqQuantParams failed."), std::string::npos) << out;
        // Nothing is written when the check fails.
        EXPECT_EQ(data.size() == before.size() && std::equal(data.begin(), data.end(), before.begin(),
                      [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }),
            true);
        EXPECT_EQ(scale, std::vector<float>(c.scales, -7.0f));
        EXPECT_EQ(offset, std::vector<int>(c.offsets, -7));
    }
    // Infinite weights pass the check; three bits and one per-tensor scale with channelWise pass too.
    std::vector<float> ok = {1.0f, std::numeric_limits<float>::infinity()};
    float s = 0;
    int o = 0;
    // The check alone accepts these; the infinity fails only later, in calibration.
    EXPECT_EQ(VexoCommon::CheckArqQuantParams(ok.data(), 2, ArqParam{3, true, false}, {1, &s}, {1, &o}), 0);
}

TEST(ArqQuant, IllegalScaleInChannelLeavesEarlierChannelsWritten)
{
    // Channel 1 holds +inf: its scale is infinite and rejected.
    std::vector<float> data = {1.0f, -0.5f, 2.0f, std::numeric_limits<float>::infinity(), 3.0f, 4.0f};
    const std::vector<float> before = data;
    Channels ch(3);
    auto [status, out] = CaptureStdout([&] {
        return ArqQuantFloatPython(data.data(), data.size(), {8, true, false}, ch.Scale(), ch.Offset());
    });
    EXPECT_EQ(status, util::ILLEGAL_SCALE);
    EXPECT_NE(out.find("Not support scale is +inf."), std::string::npos);
    EXPECT_NE(out.find("[ERROR][WtsArqCalibrationCpuKernel]["), std::string::npos);
    EXPECT_NE(out.find("ArqQuantCPU scale is illegal."), std::string::npos);
    EXPECT_NE(out.find("WtsArqCalibrationCpuKernel float of format CO_CI_KH_KW failed."), std::string::npos);
    // Channel 0 {1, -0.5}: extreme 1 is positive, so 1 / 127. Offset 0 is written because the
    // channel passed.
    EXPECT_EQ(ch.scale[0], 1.0f / 127.0f);
    EXPECT_EQ(ch.offset[0], 0);
    EXPECT_TRUE(std::isinf(ch.scale[1]));  // the rejected value stays
    // The failing channel's scale is stored before it is checked, but its offset is not, just as
    // the literal loop does.
    EXPECT_EQ(ch.offset[1], -7);
    // Channel 2 is never reached, so its sentinel stays.
    EXPECT_EQ(ch.scale[2], -7.0f);
    EXPECT_EQ(data, before);  // fake quantization never ran
}

// An infinite weight over a grid whose bounds are infinite in float (numBits >= 128 with
// an offset, >= 129 without) makes inf / inf: a NaN scale is as illegal as an infinite one.
TEST(ArqQuant, NanScaleFromAnInfiniteGridIsIllegalOnEveryEntry)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        unsigned bits;
        bool withOffset;
    } grids[] = {{128, true}, {129, false}, {129, true}, {4294967295u, false}, {4294967295u, true}};
    for (const auto& g : grids) {
        SCOPED_TRACE(testing::Message() << g.bits << " bits, offset " << g.withOffset);
        const ArqParam param{g.bits, false, g.withOffset};
        std::vector<float> f = {1.0f, inf, -2.0f};
        std::vector<double> d(f.begin(), f.end());
        const std::vector<float> fBefore = f;
        const std::vector<double> dBefore = d;
        // All four entry points run on the same f and d. After each one both vectors are compared
        // with their saved copies, so any entry that wrote weights would fail every later check
        // too.
        const struct {
            const char* entry;
            std::function<int(Channels&)> call;
        } entries[] = {
            {"ArqQuantFloatPython",
                [&](Channels& c) { return ArqQuantFloatPython(f.data(), 3, param, c.Scale(), c.Offset()); }},
            {"ArqQuantDoublePython",
                [&](Channels& c) { return ArqQuantDoublePython(d.data(), 3, param, c.Scale(), c.Offset()); }},
            {"ArqQuant", [&](Channels& c) { return VexoCommon::ArqQuant(f.data(), 3, param, c.Scale(), c.Offset()); }},
            {"WtsArqCalibrationCpuKernel", [&](Channels& c) {
                 return VexoCommon::WtsArqCalibrationCpuKernel(d.data(), 3, param, c.Scale(), c.Offset(),
                     util::KH_KW_CI_CO);
             }},
        };
        for (const auto& e : entries) {
            Channels c(1);
            auto [status, out] = CaptureStdout([&] { return e.call(c); });
            EXPECT_EQ(status, util::ILLEGAL_SCALE) << e.entry;
            EXPECT_NE(out.find("Not support scale is NaN."), std::string::npos) << e.entry << out;
            EXPECT_NE(out.find("ArqQuantCPU scale is illegal."), std::string::npos) << e.entry << out;
            // The offset is never written for a channel whose scale was rejected.
            EXPECT_EQ(c.offset[0], -7) << e.entry;
            EXPECT_EQ(f, fBefore) << e.entry;
            EXPECT_EQ(d, dBefore) << e.entry;
        }
    }
    // A NaN scale handed in for the codes is refused as well, and no code is written.
    double data[2] = {1.0, -1.0};
    float s = std::numeric_limits<float>::quiet_NaN();
    int o = 0;
    char codes[2] = {5, 5};
    auto [status, out] = CaptureStdout([&] { return QuantRealDoublePython(data, 2, {1, &s}, {1, &o}, 8, codes); });
    EXPECT_EQ(status, util::ILLEGAL_SCALE);
    EXPECT_NE(out.find("ArqQuantRealCPU scale is illegal."), std::string::npos) << out;
    EXPECT_EQ(codes[0], 5);
    // The caller's NaN scale is left as it was, not replaced.
    EXPECT_TRUE(std::isnan(s));
}

// A view with length 1 but a null pointer is rejected as BAD_PARAMETERS, whether it is the scale
// view, the offset view or the code buffer. Only .first (the status) is checked here; the bytes
// and data below confirm nothing was written.
TEST(ArqQuant, NullOutputArraysAreBadParameters)
{
    std::vector<float> data = {1.0f, 2.0f};
    float s = 0;
    int o = 0;
    char out[2] = {5, 5};
    double dd[2] = {1.0, 2.0};
    EXPECT_EQ(CaptureStdout([&] { return ArqQuantFloatPython(data.data(), 2, {8, false, false}, {1, nullptr}, {1, &o}); }).first,
        util::BAD_PARAMETERS);
    EXPECT_EQ(CaptureStdout([&] { return ArqQuantDoublePython(dd, 2, {8, false, false}, {1, &s}, {1, nullptr}); }).first,
        util::BAD_PARAMETERS);
    EXPECT_EQ(CaptureStdout([&] { return QuantRealDoublePython(dd, 2, {1, &s}, {1, &o}, 8, nullptr); }).first,
        util::BAD_PARAMETERS);
    EXPECT_EQ(CaptureStdout([&] { return QuantRealDoublePython(dd, 2, {1, nullptr}, {1, &o}, 8, out); }).first,
        util::BAD_PARAMETERS);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(data, (std::vector<float>{1.0f, 2.0f}));
}

TEST(ArqQuant, OutOfRangeValuesClampInFloatingPoint)
{
    // Converting before clamping would turn these into qmin.
    std::vector<double> data = {1e10, -1e10, std::numeric_limits<double>::infinity()};
    float s = 1.0f;
    int o = 0;
    // signed char, so the codes compare as signed numbers; the API takes char*.
    signed char out[3] = {};
    ASSERT_EQ(QuantRealDoublePython(data.data(), 3, {1, &s}, {1, &o}, 8, reinterpret_cast<char*>(out)), 0);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[1], -128);
    EXPECT_EQ(out[2], 127);

    std::vector<float> f = {1e10f, -1e10f};
    // Per-tensor in place with scale 1 and offset 0: 1e10 and -1e10 must clamp to the 8-bit
    // bounds.
    VexoCommon::ArqClipAndQuant(f.data(), 2, 8, 1.0f, 0);
    EXPECT_EQ(f, (std::vector<float>{127.0f, -128.0f}));
}

// Row "codes and clamp": 1.0 / 0.5 = 2, plus offset 3, gives 5. -100 / 0.5 = -200, plus 3, gives
// -197, which clamps to -128. With 16 bits, 300 = 256 + 44 keeps its low byte 44, and -300 has low
// byte 212, read signed as -44. "per channel" splits the four values into two contiguous blocks of
// two.
TEST(QuantRealDoublePython, CodesAndLowByte)
{
    struct Case {
        const char* name;
        std::vector<double> data;
        std::vector<float> scale;
        std::vector<int> offset;
        unsigned numBits;
        std::vector<int> bytes;
    };
    const Case cases[] = {
        {"codes and clamp", {1.0, -100.0}, {0.5f}, {3}, 8, {5, -128}},
        {"low 8 bits of a 16-bit code", {300.0}, {1.0f}, {0}, 16, {44}},
        {"negative 16-bit code", {-300.0}, {1.0f}, {0}, 16, {-44}},
        {"zero scale used as 1", {3.0, -2.0}, {0.0f}, {0}, 8, {3, -2}},
        {"per channel", {1.0, 2.0, 1.0, 2.0}, {1.0f, 0.5f}, {0, 1}, 8, {1, 2, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> data = c.data;
        std::vector<float> scale = c.scale;
        std::vector<int> offset = c.offset;
        // Prefilled with 99 so an unwritten byte would be visible.
        std::vector<char> out(data.size(), 99);
        ASSERT_EQ(QuantRealDoublePython(data.data(), data.size(), {static_cast<unsigned>(scale.size()), scale.data()},
                      {static_cast<unsigned>(offset.size()), offset.data()}, c.numBits, out.data()),
            0);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(static_cast<signed char>(out[i]), c.bytes[i]) << i;
        }
        EXPECT_EQ(scale, c.scale);  // the caller's scales are only read
        EXPECT_EQ(data, c.data);
    }
}

TEST(QuantRealDoublePython, IllegalScaleStopsAtItsChannel)
{
    std::vector<double> data = {1.0, 2.0};
    std::vector<float> scale = {1.0f, std::numeric_limits<float>::infinity()};
    std::vector<int> offset = {0, 0};
    std::vector<char> out(2, 99);
    auto [status, text] = CaptureStdout([&] {
        return QuantRealDoublePython(data.data(), 2, {2, scale.data()}, {2, offset.data()}, 8, out.data());
    });
    EXPECT_EQ(status, util::ILLEGAL_SCALE);
    EXPECT_NE(text.find("ArqQuantRealCPU scale is illegal."), std::string::npos);
    // Channel 0's code was written before channel 1's infinite scale stopped the call; channel 1's
    // byte keeps its 99.
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 99);
}

// The literal loops the parallel ARQ must reproduce bit for bit: one channel after another,
// one element after another.
template <typename T>
int LiteralCalibration(const std::vector<T>& data, const ArqParam& param, std::vector<float>& scale,
    std::vector<int>& offset, util::WeightFormat format)
{
    // Reference calibration: one channel after another, with the same float grid bounds and
    // element type T as the library, so its scales and offsets are the bit-exact expectation.
    const unsigned length = static_cast<unsigned>(data.size());
    const unsigned channels = static_cast<unsigned>(scale.size());
    const float qminF = util::GridMinFloat(param.numBits);
    const float qmaxF = util::GridMaxFloat(param.numBits);
    for (unsigned c = 0; c < channels; ++c) {
        T max = static_cast<T>(-FLT_MAX);
        T min = static_cast<T>(FLT_MAX);
        // A channel-major channel is a contiguous block of length / channels elements. The
        // interleaved search instead strides by channels, starting at c.
        if (format == util::CO_CI_KH_KW) {
            VexoCommon::FindMaxAndMinValueCoCiKhKw(data.data() + c * (length / channels), length / channels, max, min);
        } else {
            VexoCommon::FindMaxAndMinValueKhKwCiCo(data.data(), length, max, min, c, channels);
        }
        if (!param.withOffset) {
            // On equal magnitudes the minimum wins, which makes the extreme negative.
            const float e = static_cast<float>(std::fabs(max) > std::fabs(min) ? max : min);
            // A positive extreme maps to qmax and a negative one to qmin, so with 8 bits -1 gives
            // -1 / -128 = 0.0078125 and 1 gives 1 / 127.
            scale[c] = e > 0 ? e / qmaxF : e / qminF;
            // ProcessScale may rewrite the scale in place, as the all-zero row's scale of 1 shows,
            // and a nonzero return rejects it. scale[c] has already been written by then.
            if (util::ProcessScale(scale[c]) != 0) {
                return util::ILLEGAL_SCALE;
            }
            offset[c] = 0;
        } else {
            // The range is widened to include zero. For example, {0.5, 1} becomes [0, 1], so the
            // minimum is 0 and the offset is qmin + round(0) = -128.
            max = max > 0 ? max : T(0);
            min = min < 0 ? min : T(0);
            scale[c] = static_cast<float>((max - min) / static_cast<T>(qmaxF - qminF));
            if (util::ProcessScale(scale[c]) != 0) {
                return util::ILLEGAL_SCALE;
            }
            // The quotient is taken in T, rounded, added to qmin in double, and only then
            // saturated to int.
            offset[c] = util::SaturateToInt(static_cast<double>(qminF) +
                std::round(static_cast<double>(-min / static_cast<T>(scale[c]))));
        }
    }
    return 0;
}

// Element i uses channel channelOf(i).
template <typename T, typename ChannelOf>
std::vector<T> LiteralFakeQuantize(const std::vector<T>& data, unsigned numBits, const std::vector<float>& scale,
    const std::vector<int>& offset, ChannelOf channelOf)
{
    // Reference fake quantization. channelOf maps each element index to the channel whose scale
    // and offset it uses, so one loop covers per-tensor, block and interleaved layouts.
    const int qmin = util::GridMinInt(numBits);
    const int qmax = util::GridMaxInt(numBits);
    std::vector<T> out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const size_t c = channelOf(i);
        out[i] = util::FakeQuantize(data[i], scale[c], offset[c], qmin, qmax);
    }
    return out;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    // Compared with memcmp rather than ==, so +0 and -0 differ and identical NaNs match.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Normal-ish weights with exact zeros of both signs, repeated extremes and a channel-dependent
// spread, from a fixed linear congruential generator.
template <typename T>
std::vector<T> Weights(size_t n, unsigned channels, unsigned seed)
{
    // A fixed seed gives the same tensor on every run. u lies in [-0.5, 0.5), and cubing it crowds
    // values near zero.
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double u = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
        // The spread factor (i mod channels) mod 7 plus 1 runs from 1 to 7, so interleaved
        // channels get different ranges.
        v[i] = static_cast<T>(u * u * u * (1.0 + static_cast<double>(i % channels % 7)));
        if (seed % 97 == 0) {
            // About one element in 97 becomes an exact zero, with its sign taken from the seed's
            // parity.
            v[i] = seed % 2 ? T(0) : -T(0);
        }
    }
    return v;
}

// Each shape describes a tensor of channels * perChannel elements.
struct Shape {
    const char* name;
    unsigned channels;
    unsigned perChannel;
};

// Small tensors stay on one thread; the large ones split channels into pieces (one
// channel), split by channel (many channels), or split rows and columns (interleaved).
// The team takes the pieces in any order, one piece per thread or several, a ragged last
// piece included.
const Shape kShapes[] = {
    {"one channel, too small to split", 1, 1000},
    {"one channel in pieces", 1, 300000},
    {"fewer pieces than threads", 2, 20000},
    {"three uneven channels", 3, 70001},
    {"many channels", 4096, 64},
    {"rows and columns", 70000, 3},
    {"channels longer than the lanes", 17, 4099},
};

// For each shape, format and offset mode, the literal expectation is built once and then compared
// bit for bit against runs on 1, 2, 3, 8 and 16 threads.
template <typename T>
void ExpectCalibrationAndFakeQuantizationMatchTheLiteral()
{
    for (const Shape& shape : kShapes) {
        const size_t length = static_cast<size_t>(shape.channels) * shape.perChannel;
        const std::vector<T> data = Weights<T>(length, shape.channels, shape.channels * 31 + shape.perChannel);
        for (const util::WeightFormat format : {util::CO_CI_KH_KW, util::KH_KW_CI_CO}) {
            for (const bool withOffset : {false, true}) {
                // With an offset the test uses 4 bits; without one, 8 bits.
                const ArqParam param{withOffset ? 4u : 8u, true, withOffset};
                std::vector<float> wantScale(shape.channels);
                std::vector<int> wantOffset(shape.channels);
                ASSERT_EQ(LiteralCalibration(data, param, wantScale, wantOffset, format), 0);
                // Channel-major element i belongs to channel i / perChannel; interleaved element i
                // belongs to channel i mod channels.
                const unsigned chunk = shape.perChannel;
                const std::vector<T> want = format == util::CO_CI_KH_KW
                    ? LiteralFakeQuantize(data, param.numBits, wantScale, wantOffset, [&](size_t i) { return i / chunk; })
                    : LiteralFakeQuantize(data, param.numBits, wantScale, wantOffset,
                          [&](size_t i) { return i % shape.channels; });
                for (const int threads : {1, 2, 3, 8, 16}) {
                    SCOPED_TRACE(testing::Message() << shape.name << ", format " << format << ", offset " << withOffset
                                                    << ", " << threads << " threads");
                    Channels ch(shape.channels);
                    std::vector<T> got = data;
                    // The channel-major path calibrates and fake-quantizes in place through
                    // ArqQuant. The interleaved path calibrates first, then writes into got from
                    // the untouched data.
                    WithThreads(threads, [&] {
                        if (format == util::CO_CI_KH_KW) {
                            ASSERT_EQ(VexoCommon::ArqQuant(got.data(), length, param, ch.Scale(), ch.Offset()), 0);
                        } else {
                            ASSERT_EQ(VexoCommon::WtsArqCalibrationCpuKernel(data.data(), length, param, ch.Scale(),
                                          ch.Offset(), format),
                                0);
                            VexoCommon::ArqClipAndQuantKhKwCiCo(data.data(), got.data(), length,
                                static_cast<int>(param.numBits), ch.Scale(), ch.Offset());
                        }
                    });
                    // Scales must match to the bit, not just compare equal.
                    EXPECT_TRUE(SameBits(ch.scale, wantScale));
                    EXPECT_EQ(ch.offset, wantOffset);
                    EXPECT_TRUE(SameBits(got, want));
                }
            }
        }
    }
}

TEST(ArqOracle, CalibrationAndFakeQuantizationMatchTheLiteralLoops)
{
    ExpectCalibrationAndFakeQuantizationMatchTheLiteral<float>();
    ExpectCalibrationAndFakeQuantizationMatchTheLiteral<double>();
}

// Values and grids the calibration never produces but callers may hand in: NaN and infinite
// weights, quotients far outside the grid, offsets that push the grid beyond float's
// integers, wide grids, negative and zero scales, results of either zero sign.
template <typename T>
void ExpectHostileFakeQuantizationMatchesTheLiteral()
{
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Every 37th element of the 40000 is replaced by the next special, cycling through the list.
    std::vector<T> data = Weights<T>(40000, 1, 5);
    const T specials[] = {nan, -nan, inf, -inf, T(1e30), T(-1e30), T(0), -T(0), T(-0.2), T(0.5), T(-0.5), T(2.5),
        T(-2.5), T(1e-40), T(3e9), T(-3e9)};
    for (size_t i = 0; i < data.size(); i += 37) {
        data[i] = specials[(i / 37) % (sizeof(specials) / sizeof(specials[0]))];
    }
    struct Grid {
        unsigned bits;
        float scale;
        int offset;
    };
    const Grid grids[] = {{8, 0.01f, 0}, {8, 0.01f, -37}, {3, 0.25f, 2}, {16, 1e-4f, 1000}, {8, 1.0f, 1 << 25},
        {8, 1.0f, -(1 << 26)}, {31, 1e-9f, 5}, {32, 1e-9f, INT_MIN}, {32, 1e-9f, INT_MAX}, {8, -0.01f, 3},
        {8, 0.0f, 0}, {8, 1e-3f, 100}};
    for (const Grid& g : grids) {
        SCOPED_TRACE(testing::Message() << g.bits << " bits, scale " << g.scale << ", offset " << g.offset);
        // Channels 0 and 2 use the per-tensor grid. Channel 1 doubles the scale with offset 0, so
        // an interleaved result that used the wrong channel would show.
        const std::vector<float> scale = {g.scale, g.scale * 2, g.scale};
        const std::vector<int> offset = {g.offset, 0, g.offset};
        // Mapping every element to channel 0 gives the expectation for the per-tensor
        // ArqClipAndQuant.
        const std::vector<T> one =
            LiteralFakeQuantize(data, g.bits, scale, offset, [](size_t) { return size_t{0}; });
        const std::vector<T> interleaved =
            LiteralFakeQuantize(data, g.bits, scale, offset, [](size_t i) { return i % 3; });
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            std::vector<T> got = data;
            // Per-tensor fake quantization writes in place. The interleaved call below reads data
            // and writes dst, with three channels.
            WithThreads(threads, [&] {
                VexoCommon::ArqClipAndQuant(got.data(), static_cast<unsigned>(got.size()), static_cast<int>(g.bits),
                    g.scale, g.offset);
            });
            EXPECT_TRUE(SameBits(got, one));
            std::vector<T> dst(data.size());
            std::vector<float> s = scale;
            std::vector<int> o = offset;
            WithThreads(threads, [&] {
                VexoCommon::ArqClipAndQuantKhKwCiCo(data.data(), dst.data(), static_cast<unsigned>(data.size()),
                    static_cast<int>(g.bits), util::FloatData{3, s.data()}, util::IntData{3, o.data()});
            });
            EXPECT_TRUE(SameBits(dst, interleaved));
        }
    }
}

TEST(ArqOracle, HostileValuesAndGridsMatchTheLiteralLoops)
{
    ExpectHostileFakeQuantizationMatchesTheLiteral<float>();
    ExpectHostileFakeQuantizationMatchesTheLiteral<double>();
}

TEST(ArqOracle, CodesMatchTheLiteralLoopAndStopAtAnIllegalScale)
{
    // Three contiguous channels of 40000. The inf and -1e300 in channel 0 exercise clamping on the
    // code path.
    std::vector<double> data = Weights<double>(3 * 40000, 3, 9);
    data[5] = std::numeric_limits<double>::infinity();
    data[7] = -1e300;
    const std::vector<int> offset = {3, -100, 0};
    for (const unsigned bits : {8u, 16u}) {
        for (const float bad : {1.0f, std::numeric_limits<float>::infinity()}) {
            // The scale of channel 1 is illegal in the second round: channel 0 is still written.
            const std::vector<float> scale = {0.004f, 0.002f * bad, 0.0f};
            // good is the number of channels expected to be written: all 3 when bad is 1, and only
            // channel 0 once channel 1's scale becomes infinite.
            const unsigned good = bad == 1.0f ? 3 : 1;
            std::vector<char> want(data.size(), 99);
            // The expected bytes use a local copy of each scale passed through ProcessScale, so
            // channel 2's zero scale is rewritten here just as inside the library. Each code then
            // keeps its low 8 bits.
            for (size_t i = 0; i < good * 40000u; ++i) {
                float s = scale[i / 40000];
                ASSERT_EQ(util::ProcessScale(s), 0);
                const int code = util::QuantizeCode(data[i], s, offset[i / 40000], util::GridMinInt(bits),
                    util::GridMaxInt(bits));
                want[i] = static_cast<char>(code & 0xFF);
            }
            for (const int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, bad " << bad << ", " << threads << " threads");
                std::vector<float> s = scale;
                std::vector<int> o = offset;
                std::vector<char> out(data.size(), 99);
                const auto [status, text] = CaptureStdout([&] {
                    return WithThreads(threads, [&] {
                        return QuantRealDoublePython(data.data(), static_cast<unsigned>(data.size()), {3, s.data()},
                            {3, o.data()}, bits, out.data());
                    });
                });
                EXPECT_EQ(status, good == 3 ? 0 : util::ILLEGAL_SCALE);
                EXPECT_EQ(text.find("ArqQuantRealCPU scale is illegal.") != std::string::npos, good != 3) << text;
                EXPECT_EQ(out, want);
                // The caller's scale array is only read, even for the zero scale that is rewritten
                // internally.
                EXPECT_EQ(s, scale);
            }
        }
    }
}

// The NaN test rides on the calibration's pass; it must still stop everything before a write,
// and a fault found by an earlier check still wins.
TEST(ArqOracle, NanInALargeTensorIsRefusedBeforeAnyWrite)
{
    std::vector<float> data = Weights<float>(8 * 50000, 8, 3);
    // The NaN sits near the end, in the last channel, far from the first elements.
    data[8 * 50000 - 2] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> before = data;
    for (const int threads : {1, 3, 8}) {
        // With 7 offsets the counts also disagree. The NaN message must still be the one reported,
        // and no "scale.length =" message may appear.
        for (const unsigned offsets : {8u, 7u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << offsets << " offsets");
            Channels ch(8);
            ch.offset.resize(offsets);
            const auto [status, out] = CaptureStdout([&] {
                return WithThreads(threads, [&] {
                    return ArqQuantFloatPython(data.data(), static_cast<unsigned>(data.size()), {8, true, false},
                        ch.Scale(), ch.Offset());
                });
            });
            EXPECT_EQ(status, util::BAD_PARAMETERS);
            EXPECT_NE(out.find("[ERROR][CheckArqParams]["), std::string::npos) << out;
            EXPECT_NE(out.find("] Exist NaN in input data, cannot do ARQ quantize.\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("scale.length ="), std::string::npos) << out;
            EXPECT_NE(out.find("CheckArqQuantParams failed."), std::string::npos) << out;
            // No scale is written, and the memcmp below checks that no weight changed at all.
            EXPECT_EQ(ch.scale, std::vector<float>(8, -7.0f));
            EXPECT_EQ(std::memcmp(data.data(), before.data(), data.size() * sizeof(float)), 0);
        }
    }
}

// With zero-length views, calibration returns ZERO_DIVISOR. Interleaved fake quantization and
// ArqFakeQuantize return without touching dst, data or the lone scale.
TEST(ArqOracle, ZeroChannelsWriteNothing)
{
    std::vector<float> data = {1.0f, 2.0f};
    float s = 5.0f;
    int o = 5;
    EXPECT_EQ(CaptureStdout([&] {
        return VexoCommon::WtsArqCalibrationCpuKernel(data.data(), 2, ArqParam{8, true, false}, {0, &s}, {0, &o},
            util::KH_KW_CI_CO);
    }).first,
        util::ZERO_DIVISOR);
    std::vector<float> dst = {7.0f, 7.0f};
    VexoCommon::ArqClipAndQuantKhKwCiCo(data.data(), dst.data(), 2, 8, {0, &s}, {0, &o});
    VexoCommon::ArqFakeQuantize(data.data(), 2, ArqParam{8, true, false}, {0, &s}, {0, &o});
    EXPECT_EQ(dst, (std::vector<float>{7.0f, 7.0f}));
    EXPECT_EQ(data, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(s, 5.0f);
}

}  // namespace
