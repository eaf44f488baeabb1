// Splicing writer: stores a layer's scale and offset in an existing record file by
// inserting field lines at the head of the layer's value block, found as the text
//   key: "<layer>"\n  value {\n
// The rest of the file moves down; nothing is parsed. RecordScaleOffsetKernel and
// RecordRepeatData hold the record file's lock across processes, as the layer writers
// do, and replace the file whole (a kill leaves the old or the new file);
// RecordScaleOffsetData and RecordRepeatDataKernel splice in place on the descriptor
// they are given.
//
// Statuses: 0; 0xFFFF0006 bad argument (null or empty scale/offset, a layer name with
// white space, a double quote or a control character); 0xFFFF0007 the path, open, stat, read or close failed
// or the file is empty; 0xFFFF0008 out of memory, layer not found, or a read, write or
// seek inside the splice failed (the file is then restored to what it was).
#ifndef VEXO_RECORD_FILE_H
#define VEXO_RECORD_FILE_H

#include <string>
#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace util {

// One splicing request. name "data" selects scale_d/offset_d, any other text
// scale_w/offset_w; in list requests it is the field name written on every line.
template <typename T>
struct QuantizeFactor {
    float scale;
    int offset;
    std::vector<T> values;
    std::string name;
};

template <typename T>
VEXO_EXPORT int RecordScaleOffsetKernel(const std::string& recordFile, const std::string& layerName,
    const QuantizeFactor<T>& factor);

// fd is open for reading and writing; content holds its size bytes (plus a terminating
// zero byte that is not part of the file).
template <typename T>
VEXO_EXPORT int RecordScaleOffsetData(int fd, unsigned char* content, unsigned long size, const char* layerName,
    const QuantizeFactor<T>& factor);

// One line per element, "    <fieldName>: <value>"; floats right-aligned in 16 characters
// at six significant digits, so tensor_balance_factor lines this writer made earlier
// are overwritten in place when their number matches.
template <typename T>
VEXO_EXPORT int RecordRepeatData(std::string recordFile, std::string layerName, const std::vector<T> values,
    std::string fieldName);

template <typename T>
VEXO_EXPORT int RecordRepeatDataKernel(int fd, const unsigned char* content, unsigned long size,
    const char* layerName, const QuantizeFactor<T>& factor);

}  // namespace util

// scale_d and offset_d from scale.data[0] and offset.data[0].
VEXO_C_EXPORT int RecordScaleOffset(const std::string& recordFile, const std::string& layerName,
    const util::FloatData& scale, const util::IntData& offset);
// scale_w and offset_w from scale.data[0] and offset.data[0].
VEXO_C_EXPORT int RecordScaleOffsetWeight(const std::string& recordFile, const std::string& layerName,
    const util::FloatData& scale, const util::IntData& offset);

#endif  // VEXO_RECORD_FILE_H
