/*
 * CPU dump and copy functors. Dump writes n elements to a file named from dir, name and index,
 * after the shared refusals. Copy moves n elements one by one.
 */
#include "dump.h"
#include "dump_kernel.h"
#include "dump_kernel_check.h"
#include "vexo_status.h"

namespace vexo_tf {

template <typename T>
int DumpFunctor<util::ThreadPoolDevice, T>::operator()(const T* data, unsigned int n, DumpParam param) const
{
    // A refused call writes no file yet still returns success; the refusal is only reported.
    if (!DumpAcceptable(n, param)) {
        return util::SUCCESS;
    }
    VexoCommon::DumpParam file{VexoCommon::ConcatName(param.dir, param.name, param.index), param.shape,
        static_cast<unsigned int>(param.shapeLength)};
    VexoCommon::DumpDataWithType(data, static_cast<int>(n), file);
    return util::SUCCESS;
}

template <typename T>
int CopyDataFunctor<util::ThreadPoolDevice, T>::operator()(const T* source, unsigned int n, T* destination) const
{
    for (unsigned int i = 0; i < n; ++i) {
        destination[i] = source[i];
    }
    return util::SUCCESS;
}

}  // namespace vexo_tf

// Exports float, double, int and unsigned short instances of both functors.
VEXO_TF_DUMP_COPY_INSTANCES(util::ThreadPoolDevice);
