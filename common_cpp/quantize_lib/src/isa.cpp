/*
 * Finds, once per process, the widest instruction set that both the processor and the operating
 * system support, and lets the VEXO_ISA environment variable lower but never raise the level in
 * use. Off x86-64 every result is scalar.
 */
#include "vexo_isa.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vexo {
namespace {

#if defined(__x86_64__)

// The register state the operating system saves on a switch (XCR0). A processor may have
// the instructions while the system does not save the wide registers; then they must not run.
unsigned long long SavedState()
{
    unsigned int lo = 0;
    unsigned int hi = 0;
    // xgetbv faults unless OSXSAVE is set, so Detect checks that first.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

Isa Detect()
{
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return Isa::kScalar;
    }
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool f16c = (ecx & bit_F16C) != 0;
    if (!osxsave || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return Isa::kScalar;
    }
    const unsigned long long state = SavedState();
    const bool ymm = (state & 0x6u) == 0x6u;      // SSE and AVX halves
    const bool zmm = (state & 0xe6u) == 0xe6u;    // and the mask and upper ZMM registers
    const bool avx2 = (ebx & bit_AVX2) != 0;
    const bool avx512 = (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 && (ebx & bit_AVX512VL) != 0;
    // AVX2 also needs F16C; lacking either, the result is scalar even if AVX-512 is reported.
    if (!(ymm && avx2 && f16c)) {
        return Isa::kScalar;
    }
    return zmm && avx512 ? Isa::kAvx512 : Isa::kAvx2;
}

#else

Isa Detect()
{
    return Isa::kScalar;
}

#endif

const char* const kNames[kIsaCount] = {"scalar", "avx2", "avx512"};

std::atomic<bool> g_warned{false};

}  // namespace

const char* IsaName(Isa isa)
{
    const int i = static_cast<int>(isa);
    return i >= 0 && i < kIsaCount ? kNames[i] : "unknown";
}

Isa BestIsa()
{
    // A function-local static, so Detect runs once and later calls return the cached level.
    static const Isa best = Detect();
    return best;
}

bool IsaSupported(Isa isa)
{
    // Compares level numbers, so a level counts as supported when it is no wider than the detected
    // one.
    return static_cast<int>(isa) <= static_cast<int>(BestIsa());
}

Isa ActiveIsa()
{
    const Isa best = BestIsa();
    const char* wanted = std::getenv("VEXO_ISA");
    if (wanted == nullptr || wanted[0] == '\0') {
        return best;
    }
    for (int i = 0; i < kIsaCount; ++i) {
        if (std::strcmp(wanted, kNames[i]) == 0) {
            // A known name is capped at the detected level: avx512 on an AVX2 machine gives kAvx2.
            return i < static_cast<int>(best) ? static_cast<Isa>(i) : best;
        }
    }
    // Only the first unknown value warns, across all threads and calls.
    if (!g_warned.exchange(true, std::memory_order_relaxed)) {
        std::fprintf(stderr, "[WARNING][%s][%d] VEXO_ISA=\"%s\" is not scalar, avx2 or avx512; ignored.\n",
            "ActiveIsa", __LINE__, wanted);
    }
    return best;
}

}  // namespace vexo
