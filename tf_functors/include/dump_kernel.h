// Tensor dumps and plain copies for outside operator kernels. A dump writes one file per
// batch, dir/name_batch<index>.bin, through the dump writer (dump.h): the element type's
// code, the dimensions, then the elements.
//
//   vexo_tf::DumpParam param{"out", "conv1", 12, {2.0f, 3.0f}, 2};
//   int ret = vexo_tf::DumpFunctor<util::GpuDevice, float>()(devData, 6, param);
//   // out/conv1_batch12.bin: 0.0, 2.0, 3.0, then the six floats
//
// A file that does not open is reported on standard output and still returns 0, as the
// writer's other refusals do; statuses say only whether the data could be fetched.
#ifndef VEXO_TF_DUMP_KERNEL_H
#define VEXO_TF_DUMP_KERNEL_H

#include <string>
#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace vexo_tf {

struct DumpParam {
    std::string dir;
    std::string name;
    unsigned int index;        // batch number in the file name
    std::vector<float> shape;  // dimensions as floats
    int shapeLength;           // entries of shape written
};
static_assert(sizeof(DumpParam) == 2 * sizeof(std::string) + 8 + sizeof(std::vector<float>) + 8,
    "vexo_tf::DumpParam layout");

// 0; GPU: 13 no host buffer for the data, 1 the copy to the host failed. A negative
// shapeLength or more than INT_MAX elements writes nothing, prints why and returns 0.
template <typename Device, typename T>
struct DumpFunctor;

template <typename T>
struct VEXO_EXPORT DumpFunctor<util::GpuDevice, T> {
    int operator()(const T* data, unsigned int n, DumpParam param) const;
};

template <typename T>
struct VEXO_EXPORT DumpFunctor<util::ThreadPoolDevice, T> {
    int operator()(const T* data, unsigned int n, DumpParam param) const;
};

// Copies n elements from source to destination on the functor's device. 0; GPU: 1 the
// copy failed.
template <typename Device, typename T>
struct CopyDataFunctor;

template <typename T>
struct VEXO_EXPORT CopyDataFunctor<util::GpuDevice, T> {
    int operator()(const T* source, unsigned int n, T* destination) const;
};

template <typename T>
struct VEXO_EXPORT CopyDataFunctor<util::ThreadPoolDevice, T> {
    int operator()(const T* source, unsigned int n, T* destination) const;
};

}  // namespace vexo_tf

#endif  // VEXO_TF_DUMP_KERNEL_H
