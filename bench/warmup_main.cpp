// main() of every benchmark program. A case's first iterations pay for page faults on fresh
// buffers, the OpenMP team's start-up and the clock ramp; each case therefore runs untimed
// for a moment first, unless the command line or BENCHMARK_MIN_WARMUP_TIME chooses the time.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr char kWarmupFlag[] = "--benchmark_min_warmup_time";

bool WarmupChosen(int argc, char** argv)
{
    if (std::getenv("BENCHMARK_MIN_WARMUP_TIME") != nullptr) {
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kWarmupFlag, sizeof(kWarmupFlag) - 1) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    static char defaultWarmup[] = "--benchmark_min_warmup_time=0.25";
    std::vector<char*> args(argv, argv + argc);
    if (!WarmupChosen(argc, argv)) {
        args.insert(args.begin() + (argc > 0 ? 1 : 0), defaultWarmup);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
