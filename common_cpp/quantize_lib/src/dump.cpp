/*
 * Writes arrays to binary files as a header of float shape entries followed by the raw elements.
 * The file is first truncated and given the header, then reopened in append mode for the data.
 * DumpDataWithType prepends a type code to the shape and adds one to its length before dumping.
 * Every failure prints an error and returns without reporting a result.
 */
#include "dump.h"

#include <cstdio>

namespace {

// The text is quoted whole, line feed included, so it goes out without the report macros.
#define VEXO_DUMP_ERROR(fmt, ...) std::printf("[ERROR][%s][%d] " fmt, "DumpData", __LINE__, ##__VA_ARGS__)

// The code becomes the first header entry. param refers to the by-value copy held by
// DumpDataWithType, so the caller's shape stays unchanged.
template <typename T>
void WithTypeCode(const T* data, int n, VexoCommon::DumpParam& param, float code)
{
    param.shape.insert(param.shape.begin(), code);
    param.shapeLength += 1;
    VexoCommon::DumpData(data, n, param);
}

}  // namespace

namespace VexoCommon {

// For example, dir "out", name "act" and index 3 give "out/act_batch3.bin".
std::string ConcatName(const std::string& dir, const std::string& name, const unsigned int& index)
{
    return dir + "/" + name + "_batch" + std::to_string(index) + ".bin";
}

template <typename T>
void DumpData(const T* data, int n, DumpParam param)
{
    // Checked before the file is touched: a short shape vector would be read past its end,
    // and a negative count would turn into a huge byte count.
    if (param.shapeLength > param.shape.size()) {
        VEXO_DUMP_ERROR("VexoCommon::dump_data shapeLength %u exceeds the %zu entries of shape.\n",
            param.shapeLength, param.shape.size());
        return;
    }
    if (n < 0 || (data == nullptr && n > 0)) {
        VEXO_DUMP_ERROR("VexoCommon::dump_data element count %d is negative or its data is null.\n", n);
        return;
    }
    // "wb" empties any existing file, so only this call's header and data remain.
    std::FILE* file = std::fopen(param.fileName.c_str(), "wb");
    if (file == nullptr) {
        VEXO_DUMP_ERROR("VexoCommon::dump_data write outShape fail to open file.\n");
        return;
    }
    if (param.shapeLength > 0) {
        (void)std::fwrite(param.shape.data(), sizeof(float), param.shapeLength, file);
    }
    (void)std::fclose(file);

    // Append mode places the elements straight after the shapeLength header floats.
    file = std::fopen(param.fileName.c_str(), "ab");
    if (file == nullptr) {
        VEXO_DUMP_ERROR("VexoCommon::dump_data write outData fail to open file.\n");
        return;
    }
    if (n > 0) {
        (void)std::fwrite(data, sizeof(T), static_cast<size_t>(n), file);
    }
    (void)std::fclose(file);
}

// The type codes are 0 for float, 1 for double, 2 for int and 3 for unsigned short.
void DumpDataWithType(const float* data, int n, DumpParam param) { WithTypeCode(data, n, param, 0.0f); }
void DumpDataWithType(const double* data, int n, DumpParam param) { WithTypeCode(data, n, param, 1.0f); }
void DumpDataWithType(const int* data, int n, DumpParam param) { WithTypeCode(data, n, param, 2.0f); }
void DumpDataWithType(const unsigned short* data, int n, DumpParam param) { WithTypeCode(data, n, param, 3.0f); }

// DumpData is defined only in this file, so only these four element types link.
template void DumpData<float>(const float*, int, DumpParam);
template void DumpData<double>(const double*, int, DumpParam);
template void DumpData<int>(const int*, int, DumpParam);
template void DumpData<unsigned short>(const unsigned short*, int, DumpParam);

}  // namespace VexoCommon
