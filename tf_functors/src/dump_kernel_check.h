// What the CPU and GPU modules of the dump and copy functors share: the refusals made
// before the data is touched, and the list of exported instances.
#ifndef VEXO_TF_DUMP_KERNEL_CHECK_H
#define VEXO_TF_DUMP_KERNEL_CHECK_H

#include <climits>

#include "dump_kernel.h"
#include "vexo_report.h"

namespace vexo_tf {

// The writer takes the shape length as unsigned and adds the type code's entry to it, so
// -1 would wrap to an empty shape part and the file would carry neither type code nor
// dimensions; its element count is an int. Both are refused here, before a GPU copy,
// reported the way the writer reports its own refusals.
inline bool DumpAcceptable(unsigned int n, const DumpParam& param)
{
    if (param.shapeLength < 0) {
        VEXO_ERROR_AS("operator()", "vexo_tf::DumpFunctor shapeLength %d is negative.", param.shapeLength);
        return false;
    }
    if (n > static_cast<unsigned int>(INT_MAX)) {
        VEXO_ERROR_AS("operator()", "vexo_tf::DumpFunctor element count %u exceeds %d.", n, INT_MAX);
        return false;
    }
    return true;
}

}  // namespace vexo_tf

// The exported instances of one device tag: every element type of both functors.
#define VEXO_TF_DUMP_COPY_INSTANCES(Tag)                                         \
    template struct VEXO_EXPORT vexo_tf::DumpFunctor<Tag, float>;               \
    template struct VEXO_EXPORT vexo_tf::DumpFunctor<Tag, double>;              \
    template struct VEXO_EXPORT vexo_tf::DumpFunctor<Tag, int>;                 \
    template struct VEXO_EXPORT vexo_tf::DumpFunctor<Tag, unsigned short>;      \
    template struct VEXO_EXPORT vexo_tf::CopyDataFunctor<Tag, float>;           \
    template struct VEXO_EXPORT vexo_tf::CopyDataFunctor<Tag, double>;          \
    template struct VEXO_EXPORT vexo_tf::CopyDataFunctor<Tag, int>;             \
    template struct VEXO_EXPORT vexo_tf::CopyDataFunctor<Tag, unsigned short>

#endif  // VEXO_TF_DUMP_KERNEL_CHECK_H
