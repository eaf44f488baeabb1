#include "kmeans_team.h"

#include <cstdlib>

#include <strings.h>

namespace VexoCommon {
namespace kmeans_detail {

namespace {

void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

PartBarrier::PartBarrier(int size, int team) : size_(size), spins_(Spins(team)) {}

void PartBarrier::Wait()
{
    const unsigned int phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
        arrived_.store(0, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            phase_.store(phase + 1, std::memory_order_release);
        }
        wake_.notify_all();
        return;
    }
    for (int spin = 0; spin < spins_; ++spin) {
        if (phase_.load(std::memory_order_acquire) != phase) {
            return;
        }
        Relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return phase_.load(std::memory_order_acquire) != phase; });
}

int PartBarrier::Spins(int team)
{
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    const bool passive = policy != nullptr && strcasecmp(policy, "passive") == 0;
    return passive || team > omp_get_num_procs() ? 0 : 1 << 14;
}

}  // namespace kmeans_detail
}  // namespace VexoCommon
