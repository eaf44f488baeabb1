// Descriptors and tags shared by every algorithm. FloatData and IntData cross the C ABI
// by value, so their layout is fixed.
#ifndef VEXO_TYPES_H
#define VEXO_TYPES_H

#include <cstddef>

namespace util {

// Caller-owned array of floats; the libraries write through data but never allocate,
// resize or free it.
struct FloatData {
    unsigned int length;
    float* data;
};

struct IntData {
    unsigned int length;
    int* data;
};

static_assert(sizeof(FloatData) == 16 && offsetof(FloatData, data) == 8, "FloatData crosses the C ABI");
static_assert(sizeof(IntData) == 16 && offsetof(IntData, data) == 8, "IntData crosses the C ABI");

// How the channels of a weight tensor are laid out. Code tests against 0 only:
// every nonzero value means KH_KW_CI_CO.
enum WeightFormat {
    CO_CI_KH_KW = 0,  // channel c is the contiguous run [c * length / C, (c + 1) * length / C)
    KH_KW_CI_CO = 1,  // element i belongs to channel i mod C
};

// Device tags: only template arguments that select a functor's specialisation.
struct ThreadPoolDevice {};
struct GpuDevice {};

}  // namespace util

#endif  // VEXO_TYPES_H
