// The one place that picks the processor-specific paths of the CPU algorithms.
//
// A hot loop with a vector path is compiled once per instruction set, each in its own unit
// with its own flags (src/<algorithm>_avx2.cpp, src/<algorithm>_avx512.cpp, defining
// VEXO_ISA_UNIT), and reached through a table of function pointers chosen by ActiveIsa().
// Every path gives the bits of the scalar one: the same IEEE operations in the same order,
// no contraction into fused multiply-adds (-ffp-contract=off everywhere).
//
// A vector unit defines nothing with external linkage but its entry points (a table or
// plain functions, never inline ones): its helpers live in an anonymous namespace, and the
// shared inline helpers it includes are private to it (VEXO_INLINE), so the linker can never
// hand its instructions to code that runs on every processor.
//
// VEXO_ISA=scalar|avx2|avx512 in the environment caps the choice, for tests and for bug
// reports: a path the processor lacks falls back to the best it has; an empty value means
// no cap; any other value is ignored with one line on standard error (once per process).
// The variable is read on every call of ActiveIsa(), that is once per algorithm call (outside
// any parallel region), so a test can switch paths within one process with setenv.
//
// Not exported and not installed: the libraries' callers see only the results, which do not
// depend on the path.
#ifndef VEXO_ISA_H
#define VEXO_ISA_H

namespace vexo {

// Ordered: each level includes the ones below it.
enum class Isa : int {
    kScalar = 0,
    kAvx2 = 1,   // AVX2 and F16C
    kAvx512 = 2, // AVX-512 F, BW and VL, with the AVX2 level
};

constexpr int kIsaCount = 3;

// "scalar", "avx2" or "avx512".
const char* IsaName(Isa isa);

// The best level this processor (and its operating system, which must save the wide
// registers) can run; detected once.
Isa BestIsa();

// Whether this processor can run the level.
bool IsaSupported(Isa isa);

// BestIsa(), capped by VEXO_ISA.
Isa ActiveIsa();

}  // namespace vexo

#endif  // VEXO_ISA_H
