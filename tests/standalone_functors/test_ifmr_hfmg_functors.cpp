// IFMR and HFMG functors of the standalone library on the simulated device.
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hfmg.h"
#include "hfmg_cuda.h"
#include "ifmr_kernel.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_standalone/ifmr_kernel.h"
#include "vexo_status.h"

namespace {

// Returns the device current in the CUDA runtime, or -1 with a recorded test failure if the query
// itself fails.
int CurrentDevice()
{
    int d = -1;
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    return d;
}

// Device buffers of one IFMR call; the host factors start at sentinels.
struct IfmrRun {
    // The error buffer has at least one element, so an empty input still gets a valid device
    // allocation. The device factors start at -3 and the host factors at -5, so a check can tell
    // which copies a call wrote.
    explicit IfmrRun(const std::vector<float>& d)
        : data(d), dataDev(d), errorDev(d.empty() ? 1 : d.size()), scaleDev(std::vector<float>{-3.0f}),
          offsetDev(std::vector<int>{-3})
    {
    }
    // The field order is device scale, device offset, host scale, host offset, device data, device
    // error, device id. Every pointer comes from this object, so the buffers must outlive the
    // call.
    VexoCommon::DataQuantParam<float> Param(int deviceId)
    {
        return {scaleDev.p, offsetDev.p, &scale, &offset, dataDev.p, errorDev.p, deviceId};
    }
    // A new functor is built for each call. The host vector `data` is passed by reference, which
    // is why callers reset it before a repeated run. The default id of -1 asks for no device
    // switch.
    int Run(const VexoCommon::IfmrQuantParam& p, int deviceId = -1)
    {
        VexoCommon::IfmrQuantFunctor<util::GpuDevice, float> ifmr;
        return ifmr(data, p, Param(deviceId));
    }
    // A host copy of the input that the functor receives and may reorder.
    std::vector<float> data;
    Dev<float> dataDev;
    Dev<float> errorDev;
    Dev<float> scaleDev;
    Dev<int> offsetDev;
    float scale = -5.0f;
    int offset = -5;
};

// Returns n evenly spaced values from lo to hi in a scrambled order. For the n used here (600,
// 1000, 3000), 37 shares no factor with n, so (i * 37) % n visits each step 0..n-1 exactly once.
// For example, n = 1000 and i = 1 gives step 37, which is lo + (hi - lo) * 37 / 999.
std::vector<float> Ramp(int n, float lo, float hi)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = lo + (hi - lo) * static_cast<float>((i * 37) % n) / static_cast<float>(n - 1);
    }
    return v;
}

class StandaloneIfmr : public SimDeviceTest {
protected:
    // Tests leave device 1 current after failures, so device 0 is made current again before the
    // shared teardown runs.
    void TearDown() override
    {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        SimDeviceTest::TearDown();
    }
};

TEST_F(StandaloneIfmr, AgreesWithTheOperatorSideTwin)
{
    for (const bool withOffset : {false, true}) {
        SCOPED_TRACE(withOffset);
        const std::vector<float> data = Ramp(1000, -0.7f, 1.9f);
        const VexoCommon::IfmrQuantParam p{8, withOffset, 0.999f, 0.999f, 0.7f, 1.3f, 0.1f};
        IfmrRun run(data);
        ASSERT_EQ(run.Run(p, 1), 0);
        EXPECT_EQ(CurrentDevice(), 0);

        // The twin gets its own host copy and its own device buffers, so neither run can see the
        // other's reordering or results.
        std::vector<float> twinData = data;
        IfmrRun twin(data);
        float scale = 0.0f;
        int offset = 0;
        VexoTfOp::DataQuantParam<float> q;
        q.scaleDev = twin.scaleDev.p;
        q.offsetDev = twin.offsetDev.p;
        q.scaleHost = &scale;
        q.offsetHost = &offset;
        q.dataDev = twin.dataDev.p;
        q.errorDev = twin.errorDev.p;
        const VexoCommon::IfmrParam tp{0, 8, withOffset, 0.7f, 1.3f, 0.1f, 0.999f, 0.999f};
        ASSERT_EQ(VexoTfOp::QuantIfmrInternelGpu(twinData, tp, q), 0);
        // Exact equality is expected for both the host factors and the values copied back from the
        // device.
        EXPECT_EQ(run.scale, scale);
        EXPECT_EQ(run.offset, offset);
        EXPECT_EQ(run.scaleDev.Host()[0], scale);
        EXPECT_EQ(run.offsetDev.Host()[0], offset);
    }
}

TEST_F(StandaloneIfmr, AllNegativeSearchesTheMagnitudeAndTiesKeepTheEarlierClip)
{
    // max becomes -1 (the larger magnitude), the search runs on 1 with divisor half. Both
    // candidates (ratio 1 and 2) reproduce every value exactly: equal means, ratio 1 wins.
    IfmrRun run({-1.0f, -0.5f, -0.25f, -1.0f});
    ASSERT_EQ(run.Run({8, false, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}), 0);
    EXPECT_EQ(run.scale, 1.0f / 128.0f);
    EXPECT_EQ(run.offset, 0);
}

// Each case must be refused before any device switch. The host data, host scale and device scale
// must all stay as they were, and the printed message must contain the case's text.
TEST_F(StandaloneIfmr, RejectsEmptyDataAndPercentilesWithoutARank)
{
    struct Case {
        const char* what;
        std::vector<float> data;
        float maxPercentile;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"empty", {}, 0.99f, util::BAD_PARAMETERS, "Empty pointer, all input tensor is empty"},
        {"percentile above 1", {1.0f, 2.0f, 3.0f}, 1.5f, util::ILLEGAL_SCALE,
            "maxSize > length may rise array bound error!"},
        {"negative percentile", {1.0f, 2.0f, 3.0f}, -0.5f, util::ILLEGAL_SCALE,
            "maxSize > length may rise array bound error!"},
        {"NaN percentile", {1.0f, 2.0f, 3.0f}, NAN, util::ILLEGAL_SCALE,
            "maxSize > length may rise array bound error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IfmrRun run(c.data);
        const unsigned long switches = vexo_sim::CallCount(vexo_sim::Op::SetDevice);
        const auto [ret, out] = CaptureStdout([&] { return run.Run({8, false, c.maxPercentile, 0.99f, 0.7f, 1.3f, 0.01f}, 1); });
        EXPECT_EQ(ret, c.status);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // An unchanged SetDevice count shows the refusal happened before the switch to device 1.
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::SetDevice), switches);
        EXPECT_EQ(run.data, c.data);
        EXPECT_EQ(run.scale, -5.0f);
        EXPECT_EQ(run.scaleDev.Host()[0], -3.0f);
    }
}

// No candidate is scored where the last index is negative or no finite number; the start
// ratio stands, as on the CPU.
TEST_F(StandaloneIfmr, StepsThatReachNoCandidateKeepTheStartRatio)
{
    struct Case {
        const char* what;
        float start, end, step;
    };
    const Case cases[] = {
        {"reversed range", 1.3f, 0.7f, 0.01f},
        {"zero step", 0.7f, 1.3f, 0.0f},
        {"negative step", 0.7f, 1.3f, -0.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IfmrRun run({0.5f, -0.25f, 1.0f});
        // An unchanged launch count shows that no candidate kernel ran for these steps.
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        ASSERT_EQ(run.Run({8, false, 1.0f, 1.0f, c.start, c.end, c.step}), 0);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        // Max 1: the start's clip over 127 levels.
        EXPECT_EQ(run.scale, c.start / 127.0f);
        EXPECT_EQ(run.offset, 0);
    }
}

TEST_F(StandaloneIfmr, IllegalScaleAndFailuresKeepTheRequestedDeviceAndTheFactors)
{
    // Magnitudes near 2e9 at 8 bits give a scale the calculation refuses. The call fails after
    // switching to device 1 and does not switch back.
    IfmrRun huge({1e9f, 2e9f, -1e9f});
    const auto [ret, out] = CaptureStdout([&] { return huge.Run({8, false, 1.0f, 1.0f, 0.9f, 1.1f, 0.1f}, 1); });
    EXPECT_EQ(ret, util::ILLEGAL_SCALE);
    EXPECT_NE(out.find("[ERROR][CalScaleOffset]"), std::string::npos) << out;
    EXPECT_NE(out.find("[CalScaleOffset] calculate scale failed.\n"), std::string::npos) << out;
    EXPECT_EQ(CurrentDevice(), 1);
    EXPECT_EQ(huge.scale, -5.0f);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    const std::vector<float> data = Ramp(600, -1.0f, 2.0f);
    const VexoCommon::IfmrQuantParam p{8, true, 0.99f, 0.99f, 0.9f, 1.1f, 0.1f};
    IfmrRun run(data);
    const std::pair<vexo_sim::Op, cudaError_t> faults[] = {
        {vexo_sim::Op::Launch, cudaErrorLaunchOutOfResources}, {vexo_sim::Op::Memcpy, cudaErrorInvalidValue}};
    for (const auto& fault : faults) {
        const vexo_sim::Op op = fault.first;
        const cudaError_t error = fault.second;
        // Each run resets the current device to 0, the host data and the host factors, so every
        // injected fault starts from the same state. The check then sees device 1 still current
        // and the host factors untouched.
        const unsigned failures = FailEachInTurn(op, error,
            [&] {
                EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
                run.data = data;
                run.scale = -5.0f;
                run.offset = -5;
                return run.Run(p, 1);
            },
            [&](int status, const std::string&) {
                // A fault is either passed through as the raw CUDA status or reported as
                // COPY_FAILED, depending on which step it hits.
                EXPECT_TRUE(status == static_cast<int>(error) || status == util::COPY_FAILED) << status;
                EXPECT_EQ(CurrentDevice(), 1);
                EXPECT_EQ(run.scale, -5.0f);
                EXPECT_EQ(run.offset, -5);
            });
        // A positive count shows that this kind of fault reached at least one step of the run.
        EXPECT_GT(failures, 0u);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
    // The factor copies are the last two copies of a run and report 1.
    IfmrRun probe(data);
    // A probe run on fresh buffers counts the Memcpy calls made by one successful run. FailNth
    // counts from 1, so indices perRun - 1 and perRun are that run's last two copies.
    const unsigned long copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
    ASSERT_EQ(probe.Run(p, 1), 0);
    const unsigned long perRun = vexo_sim::CallCount(vexo_sim::Op::Memcpy) - copies;
    for (const unsigned long nth : {perRun - 1, perRun}) {
        run.data = data;
        run.scale = -5.0f;
        vexo_sim::FailNth(vexo_sim::Op::Memcpy, nth, cudaErrorInvalidValue);
        EXPECT_EQ(run.Run(p, 1), util::COPY_FAILED);
        // Clearing the faults and then the last CUDA error stops the injected failure from
        // reaching the next iteration's call.
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        EXPECT_EQ(CurrentDevice(), 1);
        EXPECT_EQ(run.scale, -5.0f);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
}

class StandaloneHfmg : public SimDeviceTest {
protected:
    void TearDown() override
    {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        SimDeviceTest::TearDown();
    }
};

// HfmgDistribute first bins 3000 ramp values into 16 bins. HfmgComputeCuda then gives reference
// factors using the same scratch buffers. The functor, asked for device 1, must reproduce those
// factors exactly and make device 0 current again.
TEST_F(StandaloneHfmg, FactorsOfTheHistogramAndTheBinCountOfTheRecord)
{
    std::vector<float> data = Ramp(3000, -1.5f, 4.0f);
    std::vector<VexoCommon::DataBin<float>> bins;
    VexoCommon::InputData<float> batch{static_cast<unsigned>(data.size()), data.data()};
    ASSERT_EQ(VexoCommon::HfmgDistribute(16, bins, batch), 0);
    Dev<int> counts(16);
    Dev<float> losses(16);

    // The third field, 16, matches the 16 bins requested from HfmgDistribute and the 16-element
    // count and loss scratch.
    VexoCommon::HfmgAlgoParam algo{8, true, 16};
    float twinScale = 0.0f;
    int twinOffset = 0;
    ASSERT_EQ(VexoCommon::HfmgComputeCuda<float>(util::IntData{16, counts.p}, util::FloatData{16, losses.p}, bins,
                  twinScale, twinOffset, algo),
        0);

    float scale = -5.0f;
    int offset = -5;
    // The last field asks for device 1. The host factors start at -5 so a refusal can be seen to
    // leave them alone.
    VexoCommon::HfmgDataQuantParam<float> q{&scale, &offset, counts.p, losses.p, 1};
    VexoCommon::HfmgQuantFunctor<util::GpuDevice, float> hfmg;
    ASSERT_EQ(hfmg(bins, q, algo), 0);
    EXPECT_EQ(CurrentDevice(), 0);
    EXPECT_EQ(scale, twinScale);
    EXPECT_EQ(offset, twinOffset);

    // The scratch is described with the record's bin count, not the histogram's.
    scale = -5.0f;
    // Only the bin count changes, to 12. It no longer matches the 16 bins of the record.
    VexoCommon::HfmgAlgoParam other{8, true, 12};
    const auto [ret, out] = CaptureStdout([&] { return hfmg(bins, q, other); });
    EXPECT_EQ(ret, util::BAD_PARAMETERS);
    EXPECT_EQ(scale, -5.0f);
    // The refusal comes after the switch, and device 1 stays current.
    EXPECT_EQ(CurrentDevice(), 1);
}

}  // namespace
