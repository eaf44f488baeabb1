// Tensor dump files: one binary file per batch with the element type code, the dimensions
// and the elements, for tools outside the libraries.
//
// Layout (native byte order, no header): the type code as a 32-bit float (float 0, double 1,
// int 2, unsigned short 3), the R dimensions as 32-bit floats, then the n elements as they
// are in memory. The reader must know R.
#ifndef VEXO_DUMP_H
#define VEXO_DUMP_H

#include <string>
#include <vector>

#include "vexo_defs.h"

namespace VexoCommon {

struct DumpParam {
    std::string fileName;      // full path of the dump file
    std::vector<float> shape;  // the dimensions; the type code goes in front before writing
    unsigned int shapeLength;  // entries of shape, kept equal to its size
};

// dir + "/" + name + "_batch" + index + ".bin"; a trailing slash in dir is kept.
VEXO_EXPORT std::string ConcatName(const std::string& dir, const std::string& name, const unsigned int& index);

// Puts the type code of the element type in front of the shape and writes the file.
VEXO_EXPORT void DumpDataWithType(const float* data, int n, DumpParam param);
VEXO_EXPORT void DumpDataWithType(const double* data, int n, DumpParam param);
VEXO_EXPORT void DumpDataWithType(const int* data, int n, DumpParam param);
VEXO_EXPORT void DumpDataWithType(const unsigned short* data, int n, DumpParam param);

// Writes shapeLength floats of shape, then n elements, replacing any file of that name.
// Failures are reported on standard output only. Nothing is written when shapeLength
// exceeds the shape vector, n is negative, or data is null with n > 0.
template <typename T>
VEXO_EXPORT void DumpData(const T* data, int n, DumpParam param);

}  // namespace VexoCommon

#endif  // VEXO_DUMP_H
