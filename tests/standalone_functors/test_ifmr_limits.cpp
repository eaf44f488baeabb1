// The standalone IFMR functor and its exported search refuse a clip-ratio count past the
// shared bound before any work.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ifmr.h"
#include "ifmr_refused_searches.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_standalone/ifmr_kernel.h"
#include "vexo_status.h"

namespace {

class StandaloneIfmrBound : public SimDeviceTest {};

VexoCommon::IfmrQuantParam Search(const RefusedSearch& r)
{
    return {8, true, 0.99f, 0.99f, r.start, r.end, r.step};
}

const std::vector<float> kData = {3.5f, -1.5f, 0.75f, 2.0f, -0.25f, 1.0f, 0.0f, 0.5f};

TEST_F(StandaloneIfmrBound, TheFunctorRefusesBeforeAnyWork)
{
    for (const RefusedSearch& r : kRefusedSearches) {
        SCOPED_TRACE(r.name);
        std::vector<float> data = kData;
        Dev<float> dataDev(kData);
        Dev<float> errorDev(kData.size());
        Dev<float> scaleDev(std::vector<float>{-3.0f});
        Dev<int> offsetDev(std::vector<int>{-3});
        float scale = -5.0f;
        int offset = -5;
        const VexoCommon::DataQuantParam<float> quant{scaleDev.p, offsetDev.p, &scale, &offset, dataDev.p,
            errorDev.p, 1};
        // The switch to device 1, set to fail, never comes.
        vexo_sim::FailNth(vexo_sim::Op::SetDevice, 1, cudaErrorInvalidDevice);
        const auto [status, text] = CaptureStdout(
            [&] { return VexoCommon::IfmrQuantFunctor<util::GpuDevice, float>()(data, Search(r), quant); });
        EXPECT_TRUE(vexo_sim::FaultPending(vexo_sim::Op::SetDevice));
        vexo_sim::ClearFaults();
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find(r.report), std::string::npos) << text;
        EXPECT_EQ(scale, -5.0f);
        EXPECT_EQ(offset, -5);
        EXPECT_EQ(scaleDev.Host(), std::vector<float>{-3.0f});
        EXPECT_EQ(offsetDev.Host(), std::vector<int>{-3});
        EXPECT_EQ(data, kData);  // the percentile selection never reordered it
    }
}

// The exported search has no status: it reports the count and tries nothing.
TEST_F(StandaloneIfmrBound, TheExportedSearchTriesNothing)
{
    for (const RefusedSearch& r : kRefusedSearches) {
        SCOPED_TRACE(r.name);
        std::vector<float> data = kData;
        Dev<float> dataDev(kData);
        Dev<float> errorDev(kData.size());
        const VexoCommon::DataQuantParam<float> quant{nullptr, nullptr, nullptr, nullptr, dataDev.p, errorDev.p, -1};
        // The first launch, set to fail, never comes.
        vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorLaunchOutOfResources);
        const auto [clip, text] =
            CaptureStdout([&] { return VexoCommon::SearchBestMaxGpu<float>(3.5f, -1.5f, data, Search(r), quant); });
        EXPECT_TRUE(vexo_sim::FaultPending(vexo_sim::Op::Launch));
        vexo_sim::ClearFaults();
        EXPECT_EQ(clip, 0.0f);
        EXPECT_NE(text.find(r.report), std::string::npos) << text;
    }
}

}  // namespace
