// The bound on the number of clip ratios an IFMR search tries: every calibration path refuses
// a finite count past it before any work, and leaves the caller's factors as they were. A
// count that is no finite number tries no ratio instead.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ifmr.h"
#include "ifmr_core.h"
#include "ifmr_cuda.h"
#include "ifmr_refused_searches.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoCommon::IfmrParam;

// 0 to 100000 by 1 is one candidate past the bound, exact in float.
constexpr float kPastBoundEnd = static_cast<float>(VexoCommon::kIfmrMaxCandidates);

// Builds a search-mode, 8-bit parameter set with both percentiles at 0.99. Only the ratio range
// and step vary between the calls.
IfmrParam Search(bool withOffset, float start, float end, float step)
{
    return IfmrParam{0, 8, withOffset, start, end, step, 0.99f, 0.99f};
}

std::vector<float> Data()
{
    // Eight values spanning negative numbers, zero and positive numbers, shared by every refused
    // search below.
    return {-1.5f, -0.25f, 0.0f, 0.5f, 0.75f, 1.0f, 2.0f, 3.5f};
}

TEST(IfmrCandidateBound, CountsPastTheBoundAreRefused)
{
    struct Case {
        const char* name;
        float start;
        float end;
        float step;
        int status;
    };
    // The count is (end - start) / step + 1. From 0 to 99999 by 1 that gives exactly the bound.
    // Step 1e-7 over 0.6 gives about 6,000,001, past the bound. Step 1e-39 gives 0.6 / 1e-39 =
    // 6e38, which exceeds the float maximum and becomes infinite, so no ratio is tried. An
    // infinite step gives 0.5 / inf + 1 = 1, so only the start is tried.
    const Case cases[] = {
        {"the usual 60", 0.7f, 1.3f, 0.01f, util::SUCCESS},
        {"exactly the bound", 0.0f, kPastBoundEnd - 1.0f, 1.0f, util::SUCCESS},
        {"one past the bound", 0.0f, kPastBoundEnd, 1.0f, util::BAD_PARAMETERS},
        {"step 1e-7 over 0.6", 0.0f, 0.6f, 1e-7f, util::BAD_PARAMETERS},
        {"a count saturated at 2^32 - 1", 0.0f, 1.0f, 1e-12f, util::BAD_PARAMETERS},
        {"step 0 tries none", 0.5f, 1.0f, 0.0f, util::SUCCESS},
        {"step 0 over an empty range tries none", 1.0f, 1.0f, 0.0f, util::SUCCESS},
        {"a reversed range tries none", 1.0f, 0.5f, 0.1f, util::SUCCESS},
        {"an infinite step tries the start", 0.5f, 1.0f, INFINITY, util::SUCCESS},
        // Counts that are no finite number try none.
        {"a step whose count overflows", 0.7f, 1.3f, 1e-39f, util::SUCCESS},
        {"a NaN step", 0.7f, 1.3f, NAN, util::SUCCESS},
        {"an infinite end", 0.7f, INFINITY, 0.01f, util::SUCCESS},
        {"a zero step to an infinite end", 0.7f, INFINITY, 0.0f, util::SUCCESS},
        {"a NaN end", 0.7f, NAN, 0.01f, util::SUCCESS},
        {"an infinite start", -INFINITY, 1.3f, 0.01f, util::SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, text] =
            CaptureStdout([&] { return VexoCommon::CheckIfmrCandidateCount(Search(false, c.start, c.end, c.step)); });
        EXPECT_EQ(status, c.status);
        // Printed text must appear exactly when the count is refused: every accepted count prints
        // nothing.
        EXPECT_EQ(text.empty(), c.status == util::SUCCESS) << text;
    }
    // Each shared refused search must be rejected with the function's error tag and with its own
    // report text.
    for (const RefusedSearch& r : kRefusedSearches) {
        SCOPED_TRACE(r.name);
        const auto [status, text] =
            CaptureStdout([&] { return VexoCommon::CheckIfmrCandidateCount(Search(false, r.start, r.end, r.step)); });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find("[ERROR][CheckIfmrCandidateCount]["), std::string::npos) << text;
        EXPECT_NE(text.find(r.report), std::string::npos) << text;
    }
}

template <typename T>
class IfmrCpuBound : public testing::Test {};
using ElementTypes = testing::Types<float, double>;
// The CPU bound checks run once for float and once for double data.
TYPED_TEST_SUITE(IfmrCpuBound, ElementTypes);

TYPED_TEST(IfmrCpuBound, CalibrationRefusesBeforeAnyWork)
{
    for (const RefusedSearch& r : kRefusedSearches) {
        for (const bool withOffset : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.name << (withOffset ? ", with offset" : ""));
            const std::vector<float> source = Data();
            // The float source values are converted into the element type under test.
            std::vector<TypeParam> data(source.begin(), source.end());
            float scale = -7.0f;
            int offset = -7;
            const auto [status, text] = CaptureStdout([&] {
                return VexoCommon::IfmrQuant(data.data(), static_cast<unsigned>(data.size()),
                    Search(withOffset, r.start, r.end, r.step), util::FloatData{1, &scale},
                    util::IntData{1, &offset});
            });
            EXPECT_EQ(status, util::BAD_PARAMETERS);
            EXPECT_NE(text.find("[ERROR][CheckIfmrCandidateCount]["), std::string::npos) << text;
            EXPECT_NE(text.find(r.report), std::string::npos) << text;
            // The sentinels stay untouched, so the refusal comes before any factor is written.
            EXPECT_EQ(scale, -7.0f);
            EXPECT_EQ(offset, -7);
        }
    }
}

// Inference does not search: the ratio fields it never reads cannot fail it.
TEST(IfmrCpuBoundInference, RatioFieldsAreNotRead)
{
    std::vector<float> data = {0.26f, 100.0f};
    // A search with step 1e-12 over [0, 1] is refused as a calibration, yet it is harmless once
    // calibration is 1.
    IfmrParam p = Search(false, 0.0f, 1.0f, 1e-12f);
    p.calibration = 1;
    float scale = 0.5f;
    int offset = 0;
    ASSERT_EQ(VexoCommon::IfmrQuant(data.data(), 2, p, util::FloatData{1, &scale}, util::IntData{1, &offset}), 0);
    // With scale 0.5 at 8 bits: 0.26 / 0.5 = 0.52 rounds to 1, giving 0.5. And 100 / 0.5 = 200
    // clamps to 127, giving 63.5.
    EXPECT_EQ(data, (std::vector<float>{0.5f, 63.5f}));
}

template <typename T>
class IfmrGpuBound : public SimDeviceTest {};
TYPED_TEST_SUITE(IfmrGpuBound, ElementTypes);

TYPED_TEST(IfmrGpuBound, CalibrationRefusesBeforeAnyWork)
{
    for (const RefusedSearch& r : kRefusedSearches) {
        for (const bool withOffset : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.name << (withOffset ? ", with offset" : ""));
            const std::vector<float> source = Data();
            std::vector<TypeParam> host(source.begin(), source.end());
            Dev<TypeParam> dev(host);
            float scale = -7.0f;
            int offset = -7;
            // Nothing is allocated: the first allocation, set to fail, never comes.
            vexo_sim::FailNth(vexo_sim::Op::Malloc, 1, cudaErrorMemoryAllocation);
            const auto [status, text] = CaptureStdout([&] {
                return VexoCommon::IfmrQuantGpu(dev.p, host.data(), static_cast<unsigned>(host.size()),
                    Search(withOffset, r.start, r.end, r.step), util::FloatData{1, &scale},
                    util::IntData{1, &offset});
            });
            // The Malloc fault must still be pending, which proves that no device allocation was
            // made before the refusal.
            EXPECT_TRUE(vexo_sim::FaultPending(vexo_sim::Op::Malloc));
            vexo_sim::ClearFaults();
            EXPECT_EQ(status, util::BAD_PARAMETERS);
            EXPECT_NE(text.find(r.report), std::string::npos) << text;
            EXPECT_EQ(scale, -7.0f);
            EXPECT_EQ(offset, -7);
            // The device copy must match the host data unchanged.
            EXPECT_EQ(dev.Host(), host);
        }
    }
}

}  // namespace
