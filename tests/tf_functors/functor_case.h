// A (device tag, element type) pair for typed tests that run one functor on both tags.
#ifndef VEXO_TESTS_TF_FUNCTOR_CASE_H
#define VEXO_TESTS_TF_FUNCTOR_CASE_H

#include <type_traits>

#include "vexo_types.h"

template <typename Tag, typename T>
struct FunctorCase {
    using Device = Tag;
    using Type = T;
    static constexpr bool kGpu = std::is_same<Tag, util::GpuDevice>::value;
};

#endif  // VEXO_TESTS_TF_FUNCTOR_CASE_H
