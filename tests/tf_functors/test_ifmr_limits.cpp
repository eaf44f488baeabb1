// The operator-side IFMR functors and their exported search refuse a clip-ratio count past
// the shared bound before any work, on both device tags.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ifmr.h"
#include "ifmr_kernel.h"
#include "ifmr_refused_searches.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

class IfmrFunctorBound : public SimDeviceTest {};

vexo_tf::IfmrParam Search(const RefusedSearch& r)
{
    return {0, 8, true, r.start, r.end, r.step, 0.99f, 0.99f};
}

const std::vector<float> kBatch = {3.5f, -1.5f, 0.75f, 2.0f, -0.25f, 1.0f, 0.0f, 0.5f};

TEST_F(IfmrFunctorBound, BothTagsRefuseBeforeAnyWork)
{
    for (const RefusedSearch& r : kRefusedSearches) {
        for (const bool gpu : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.name << (gpu ? ", GPU" : ", CPU"));
            Dev<float> batch(kBatch);
            Dev<float> dataDev(kBatch.size());
            Dev<float> errorDev(kBatch.size());
            Dev<float> scaleDev(std::vector<float>{-7.0f});
            Dev<int> offsetDev(std::vector<int>{-7});
            float cpuScale = -7.0f;
            int cpuOffset = -7;
            float scale = -7.0f;
            int offset = -7;
            VexoTfOp::DataQuantParam<float> quant;
            quant.scaleDev = gpu ? scaleDev.p : &cpuScale;
            quant.offsetDev = gpu ? offsetDev.p : &cpuOffset;
            quant.scaleHost = &scale;
            quant.offsetHost = &offset;
            quant.dataDev = dataDev.p;
            quant.errorDev = errorDev.p;
            VexoTfOp::InputParam<float> input;
            input.count = static_cast<int>(kBatch.size());
            input.data = gpu ? batch.p : kBatch.data();
            int batchCount = 0;
            int batchNum = 1;
            // The batch is copied in (the first copy); the calibration's copy of the data to
            // the device, set to fail, never comes.
            if (gpu) {
                vexo_sim::FailNth(vexo_sim::Op::Memcpy, 2, cudaErrorInvalidValue);
            }
            const auto [status, text] = CaptureStdout([&] {
                if (gpu) {
                    return VexoTfOp::QuantIfmrFunctor<util::GpuDevice, float>()(Search(r), batchCount, batchNum,
                        input, quant);
                }
                return VexoTfOp::QuantIfmrFunctor<util::ThreadPoolDevice, float>()(Search(r), batchCount, batchNum,
                    input, quant);
            });
            EXPECT_EQ(vexo_sim::FaultPending(vexo_sim::Op::Memcpy), gpu);
            vexo_sim::ClearFaults();
            EXPECT_EQ(status, util::BAD_PARAMETERS);
            EXPECT_NE(text.find(r.report), std::string::npos) << text;
            EXPECT_EQ(scale, -7.0f);
            EXPECT_EQ(offset, -7);
            EXPECT_EQ(cpuScale, -7.0f);
            EXPECT_EQ(cpuOffset, -7);
            EXPECT_EQ(scaleDev.Host(), std::vector<float>{-7.0f});
            EXPECT_EQ(offsetDev.Host(), std::vector<int>{-7});
            // The percentile selection, which reorders the accumulated batches, never ran.
            EXPECT_EQ(input.accumulated, kBatch);
        }
    }
}

// Called on its own, the exported search has no status to refuse with: it reports the count
// and tries nothing, so its clip is the one it starts from.
TEST_F(IfmrFunctorBound, TheExportedSearchTriesNothing)
{
    for (const RefusedSearch& r : kRefusedSearches) {
        SCOPED_TRACE(r.name);
        std::vector<float> data = kBatch;
        Dev<float> dataDev(kBatch);
        Dev<float> errorDev(kBatch.size());
        VexoTfOp::DataQuantParam<float> quant;
        quant.dataDev = dataDev.p;
        quant.errorDev = errorDev.p;
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        const auto [clip, text] = CaptureStdout([&] {
            return VexoTfOp::SearchBestMaxGpu<float>(3.5f, -1.5f, data, vexo_tf::ToCommon(Search(r)), quant);
        });
        EXPECT_EQ(clip, 0.0f);
        EXPECT_NE(text.find(r.report), std::string::npos) << text;
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    }
}

}  // namespace
