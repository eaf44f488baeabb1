// Record file: a whole network's activation results written layer after layer into
// one file (every call parses and rewrites the file, so the cost grows with it), and
// one spliced scale into a file of that size.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "record_file.h"
#include "record_writer.h"

namespace {

constexpr int kLayers = 500;

// The process id suffix keeps concurrent runs apart, for example /tmp/vexo_bench_record.12345 when
// TMPDIR is unset.
std::string ScratchFile(const char* name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

// The temporary stream creates or empties the file and closes it at the end of the statement.
void Truncate(const std::string& path) { std::ofstream(path, std::ios::trunc); }

// Ten layers share a block, for example i = 123 gives network/block12/conv123.
std::string LayerName(int i) { return "network/block" + std::to_string(i / 10) + "/conv" + std::to_string(i); }

void BM_Write500LayersOneAfterAnother(benchmark::State& state)
{
    const std::string file = ScratchFile("vexo_bench_record");
    for (auto _ : state) {
        // Resetting the file is untimed, so every iteration writes all 500 layers starting from an
        // empty file.
        state.PauseTiming();
        Truncate(file);
        state.ResumeTiming();
        for (int i = 0; i < kLayers; ++i) {
            const float scale = 0.01f * static_cast<float>(i + 1);
            // Stays in -128..127. For example, i = 300 gives 44 - 128 = -84.
            const int offset = i % 256 - 128;
            if (VexoTfOp::WriteDataToRecordFile(&scale, &offset, LayerName(i), file, "INT8") != 0) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    std::remove(file.c_str());
    state.counters["layers"] = kLayers;
}
BENCHMARK(BM_Write500LayersOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

// One more layer's weight scales (64 channels) into a file that already holds 500 layers.
void BM_WriteWeightInto500LayerFile(benchmark::State& state)
{
    const std::string file = ScratchFile("vexo_bench_record_w");
    Truncate(file);
    // Untimed setup. Its return values are not checked.
    for (int i = 0; i < kLayers; ++i) {
        const float scale = 0.5f;
        const int offset = 0;
        VexoTfOp::WriteDataToRecordFile(&scale, &offset, LayerName(i), file, "INT8");
    }
    float scales[64];
    int offsets[64] = {};
    for (int c = 0; c < 64; ++c) {
        scales[c] = 0.001f * static_cast<float>(c + 1);
    }
    for (auto _ : state) {
        // Every iteration targets the same name, network/block25/conv250.
        if (VexoTfOp::WriteWeightToRecordFile(scales, offsets, 64, LayerName(kLayers / 2), file) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    std::remove(file.c_str());
}
BENCHMARK(BM_WriteWeightInto500LayerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpliceInto500LayerFile(benchmark::State& state)
{
    const std::string file = ScratchFile("vexo_bench_splice");
    std::string text;
    for (int i = 0; i < kLayers; ++i) {
        // The text is rebuilt into the file before each timed call, so each call splices into the
        // same 500 records.
        text += "record {\n  key: \"" + LayerName(i) + "\"\n  value {\n    scale_d: 0.5\n    offset_d: 0\n  }\n}\n";
    }
    float scale = 0.1f;
    int offset = 3;
    const util::FloatData scaleData{1, &scale};
    const util::IntData offsetData{1, &offset};
    std::FILE* devnull = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(file, std::ios::trunc) << text;
        // Flushes first so output already buffered reaches the real stdout and not /dev/null.
        std::fflush(stdout);
        const int saved = dup(1);
        dup2(fileno(devnull), 1);  // the success line is not what is measured
        state.ResumeTiming();
        const int ret = RecordScaleOffset(file, LayerName(0), scaleData, offsetData);
        state.PauseTiming();
        // Flushes again so whatever the call buffered goes to /dev/null before descriptor 1 is
        // restored. Closing saved stops one descriptor leaking per iteration.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        state.ResumeTiming();
        // The check comes after stdout is restored, so the error path runs with normal output.
        if (ret != 0) {
            state.SkipWithError("splice failed");
            break;
        }
    }
    std::fclose(devnull);
    std::remove(file.c_str());
}
BENCHMARK(BM_SpliceInto500LayerFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
