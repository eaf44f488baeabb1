#include "record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <string_view>

#include "record_io.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace util {
namespace {

constexpr std::size_t MAX_PATH_LENGTH = 4096;
const char BALANCE_FIELD[] = "tensor_balance_factor";

// One read or write moves at most about 2 GiB on Linux, and any call may move less
// than asked: loop until every byte has moved.
template <typename Byte, typename Transfer>
bool TransferFull(int fd, Byte* buffer, unsigned long count, Transfer transfer)
{
    while (count > 0) {
        const ssize_t n = transfer(fd, buffer, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buffer += n;
        count -= static_cast<unsigned long>(n);
    }
    return true;
}

bool ReadFull(int fd, unsigned char* buffer, unsigned long count)
{
    return TransferFull(fd, buffer, count, ::read);
}

bool WriteFull(int fd, const unsigned char* buffer, unsigned long count)
{
    return TransferFull(fd, buffer, count, ::write);
}

bool SeekTo(int fd, unsigned long position)
{
    const off_t target = static_cast<off_t>(position);
    return lseek(fd, target, SEEK_SET) == target;
}

// The key line and the value line exactly as the record model writes them.
std::string SearchText(const char* layerName)
{
    return std::string("key: \"") + layerName + "\"\n  value {\n";
}

// Position just behind the layer's value line in the text up to the first zero byte,
// or npos.
std::size_t FindValueBlock(const unsigned char* content, unsigned long size, const std::string& search)
{
    const char* text = reinterpret_cast<const char*>(content);
    const std::string_view haystack(text, strnlen(text, size));
    const std::size_t found = haystack.find(search);
    return found == std::string_view::npos ? found : found + search.size();
}

std::string RecordValueToString(int value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Fixed width: lines of one field all have the same length.
std::string RecordValueToString(float value)
{
    std::ostringstream out;
    out << std::setw(16) << value;
    return out.str();
}

// Replaces the `removed` bytes at `at` by lines and moves the rest of the file to follow
// them, with one write of lines and tail together. If anything fails after the tail was
// read, the original bytes are put back and the file is cut to its old size, so a
// failure leaves neither a gap nor a torn tail.
int SpliceLines(const char* who, int fd, unsigned long size, unsigned long at, unsigned long removed,
    const std::string& lines)
{
    const unsigned long tailLength = size - at;
    const unsigned long keptLength = tailLength - removed;
    const unsigned long outLength = lines.size() + keptLength;
    std::unique_ptr<unsigned char[]> original(new (std::nothrow) unsigned char[tailLength + 1]);
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[outLength + 1]);
    if (original == nullptr || out == nullptr) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to allocate memory.");
        return RECORD_WRITE_FAILED;
    }
    if (!SeekTo(fd, at)) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to reposition read file offset.");
        return RECORD_WRITE_FAILED;
    }
    if (!ReadFull(fd, original.get(), tailLength)) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to read file.");
        return RECORD_WRITE_FAILED;
    }
    std::memcpy(out.get(), lines.data(), lines.size());
    std::memcpy(out.get() + lines.size(), original.get() + removed, keptLength);

    // Lines of the same length as those they replace leave the tail where it is.
    const unsigned char* write = out.get();
    unsigned long writeLength = outLength;
    if (lines.size() == removed) {
        writeLength = lines.size();
    }
    if (!SeekTo(fd, at)) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to reposition write file offset.");
        return RECORD_WRITE_FAILED;
    }
    bool ok = WriteFull(fd, write, writeLength);
    if (ok && outLength < tailLength) {
        ok = ftruncate(fd, static_cast<off_t>(at + outLength)) == 0;
    }
    if (!ok) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to write file.");
        if (SeekTo(fd, at) && WriteFull(fd, original.get(), tailLength)) {
            (void)ftruncate(fd, static_cast<off_t>(size));
        }
        return RECORD_WRITE_FAILED;
    }
    return SUCCESS;
}

// Length of the run of whole "    tensor_balance_factor:" lines that starts at `at`.
unsigned long BalanceLinesAt(const unsigned char* content, unsigned long size, unsigned long at)
{
    const char* text = reinterpret_cast<const char*>(content);
    const std::string_view haystack(text, strnlen(text, size));
    const std::string prefix = std::string("    ") + BALANCE_FIELD + ":";
    std::size_t position = at;
    while (haystack.compare(position, prefix.size(), prefix) == 0) {
        const std::size_t end = haystack.find('\n', position);
        if (end == std::string_view::npos) {
            break;
        }
        position = end + 1;
    }
    return position - at;
}

// Opens and locks the record file, reads it and closes it around
// spliced = splice(fd, resolved path, content, size). Returns the failure of the file
// handling itself; spliced is set once the file is read.
template <typename Splice>
int WithRecordFile(const char* who, const std::string& recordFile, bool emptyIsError, Splice splice, int& spliced)
{
    spliced = SUCCESS;
    char resolved[MAX_PATH_LENGTH + 1] = {0};
    if (recordFile.size() > MAX_PATH_LENGTH || realpath(recordFile.c_str(), resolved) == nullptr) {
        VEXO_ERROR_AS(who, "Invalid record file path.");
        return RECORD_FILE_FAILED;
    }
    // Held until the file is closed: other writers, in this process or another, wait
    // rather than splice into a file that is about to be replaced.
    RecordFileLock lock;
    if (const int error = lock.Acquire(resolved, O_RDWR)) {
        if (lock.LockFailed()) {
            ReportLockFailure(who, resolved, error);
        } else {
            VEXO_ERROR_AS(who, "Failed to open file.");
        }
        return RECORD_FILE_FAILED;
    }
    const int fd = lock.Fd();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        VEXO_ERROR_AS(who, "Failed to stat file.");
        return RECORD_FILE_FAILED;
    }
    const unsigned long size = static_cast<unsigned long>(st.st_size);
    if (size == 0 && emptyIsError) {
        VEXO_ERROR_AS(who, "file(%s) size is zero.", recordFile.c_str());
        return RECORD_FILE_FAILED;
    }
    std::unique_ptr<unsigned char[]> content(new (std::nothrow) unsigned char[size + 1]);
    if (content == nullptr) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to allocate memory.");
        return RECORD_WRITE_FAILED;
    }
    content[size] = 0;
    if (!ReadFull(fd, content.get(), size)) {
        VEXO_ERROR_AS(who, "Failed to read file.");
        return RECORD_FILE_FAILED;
    }
    spliced = splice(fd, resolved, content.get(), size);
    if (!lock.Release()) {
        VEXO_ERROR_AS(who, "Failed to close file.");
        return RECORD_FILE_FAILED;
    }
    return SUCCESS;
}

// Where a splice goes: the `removed` bytes at `at` give way to `lines`.
struct Splice {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string lines;
};

template <typename T>
int PlanScaleOffset(const char* who, const unsigned char* content, unsigned long size, const char* layerName,
    const QuantizeFactor<T>& factor, Splice& splice)
{
    const std::string search = SearchText(layerName);
    std::ostringstream lines;
    lines.precision(10);
    const bool data = factor.name == "data";
    lines << (data ? "    scale_d: " : "    scale_w: ") << factor.scale << (data ? "\n    offset_d: " : "\n    offset_w: ")
          << factor.offset << "\n";
    splice.at = FindValueBlock(content, size, search);
    if (splice.at == std::string::npos) {
        VEXO_ERROR_AS(who, "Cannot find \"%s\" in record file.", layerName);
        return RECORD_WRITE_FAILED;
    }
    splice.lines = lines.str();
    return SUCCESS;
}

template <typename T>
int PlanRepeat(const char* who, const unsigned char* content, unsigned long size, const char* layerName,
    const QuantizeFactor<T>& factor, Splice& splice)
{
    const std::string search = SearchText(layerName);
    for (const T& value : factor.values) {
        splice.lines += "    " + factor.name + ": " + RecordValueToString(value) + "\n";
    }
    splice.at = FindValueBlock(content, size, search);
    if (splice.at == std::string::npos) {
        VEXO_ERROR_AS(who, "Cannot find \"%s\" in record file.", layerName);
        return RECORD_WRITE_FAILED;
    }
    // Balance factors at the head of the block are replaced rather than stacked up:
    // lines of this writer's fixed width and number are overwritten in place, any
    // other run is swapped for the new lines.
    if (!splice.lines.empty() && factor.name == BALANCE_FIELD) {
        splice.removed = BalanceLinesAt(content, size, splice.at);
    }
    return SUCCESS;
}

// The spliced text goes to a new file that replaces the old one whole, so a kill at
// any moment leaves either file, never a torn one.
int ReplaceWithSplice(const char* who, const char* resolved, const unsigned char* content, unsigned long size,
    const Splice& splice)
{
    if (splice.lines.empty() && splice.removed == 0) {
        return SUCCESS;
    }
    std::string text;
    try {
        const char* bytes = reinterpret_cast<const char*>(content);
        text.reserve(size - splice.removed + splice.lines.size());
        text.append(bytes, splice.at).append(splice.lines);
        text.append(bytes + splice.at + splice.removed, size - splice.at - splice.removed);
    } catch (const std::bad_alloc&) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to allocate memory.");
        return RECORD_WRITE_FAILED;
    }
    if (!ReplaceRecordFile(resolved, text)) {
        VEXO_ERROR_AS_NO_NL(who, "Failed to write file.");
        return RECORD_WRITE_FAILED;
    }
    return SUCCESS;
}

int RecordFactor(const char* who, const std::string& recordFile, const std::string& layerName,
    const FloatData& scale, const IntData& offset, const char* factorName)
{
    if (scale.data == nullptr || scale.length == 0 || offset.data == nullptr || offset.length == 0) {
        VEXO_ERROR_AS(who, "scale and offset must each hold at least one element.");
        return BAD_PARAMETERS;
    }
    if (!IsStorableRecordText(layerName)) {
        VEXO_ERROR_AS(who, "Layer name must not contain white space, a double quote or a control character.");
        return BAD_PARAMETERS;
    }
    try {
        const QuantizeFactor<int> factor{scale.data[0], offset.data[0], {}, factorName};
        return RecordScaleOffsetKernel<int>(recordFile, layerName, factor);
    } catch (...) {
        // A std::string built on the way ran out of memory; nothing leaves a C function.
        return RECORD_WRITE_FAILED;
    }
}

}  // namespace

template <typename T>
int RecordScaleOffsetKernel(const std::string& recordFile, const std::string& layerName,
    const QuantizeFactor<T>& factor)
{
    int spliced = SUCCESS;
    const auto splice = [&](int, const char* resolved, unsigned char* content, unsigned long size) {
        const char* who = "RecordScaleOffsetData";
        Splice plan;
        const int ret = PlanScaleOffset(who, content, size, layerName.c_str(), factor, plan);
        return ret != SUCCESS ? ret : ReplaceWithSplice(who, resolved, content, size, plan);
    };
    const int ret = WithRecordFile(__func__, recordFile, true, splice, spliced);
    if (ret != SUCCESS) {
        return ret;
    }
    // The same text for weights: callers match on it.
    if (spliced != SUCCESS) {
        VEXO_ERROR("Write scale_d and offset_d to \"%s\" failed.", layerName.c_str());
        return spliced;
    }
    VEXO_INFO("Write scale_d and offset_d to \"%s\" success.", layerName.c_str());
    return SUCCESS;
}

// Called on a descriptor of its own, it splices there, in place.
template <typename T>
int RecordScaleOffsetData(int fd, unsigned char* content, unsigned long size, const char* layerName,
    const QuantizeFactor<T>& factor)
{
    Splice plan;
    const int ret = PlanScaleOffset(__func__, content, size, layerName, factor, plan);
    return ret != SUCCESS ? ret : SpliceLines(__func__, fd, size, plan.at, plan.removed, plan.lines);
}

template <typename T>
int RecordRepeatData(std::string recordFile, std::string layerName, const std::vector<T> values,
    std::string fieldName)
{
    if (!IsStorableRecordText(layerName)) {
        VEXO_ERROR("Layer name must not contain white space, a double quote or a control character.");
        return BAD_PARAMETERS;
    }
    const QuantizeFactor<T> factor{0.0f, 0, values, fieldName};
    int spliced = SUCCESS;
    const auto splice = [&](int, const char* resolved, unsigned char* content, unsigned long size) {
        const char* who = "RecordRepeatDataKernel";
        Splice plan;
        const int ret = PlanRepeat(who, content, size, layerName.c_str(), factor, plan);
        return ret != SUCCESS ? ret : ReplaceWithSplice(who, resolved, content, size, plan);
    };
    const int ret = WithRecordFile(__func__, recordFile, false, splice, spliced);
    if (ret != SUCCESS) {
        return ret;
    }
    if (spliced != SUCCESS) {
        VEXO_ERROR("Write %s to \"%s\" failed.", fieldName.c_str(), layerName.c_str());
        return spliced;
    }
    VEXO_INFO("Write %s to \"%s\" success.", fieldName.c_str(), layerName.c_str());
    return SUCCESS;
}

// Called on a descriptor of its own, it splices there, in place.
template <typename T>
int RecordRepeatDataKernel(int fd, const unsigned char* content, unsigned long size, const char* layerName,
    const QuantizeFactor<T>& factor)
{
    Splice plan;
    const int ret = PlanRepeat(__func__, content, size, layerName, factor, plan);
    if (ret != SUCCESS || plan.lines.empty()) {
        return ret;
    }
    return SpliceLines(__func__, fd, size, plan.at, plan.removed, plan.lines);
}

template VEXO_EXPORT int RecordScaleOffsetKernel<int>(const std::string&, const std::string&,
    const QuantizeFactor<int>&);
template VEXO_EXPORT int RecordScaleOffsetData<int>(int, unsigned char*, unsigned long, const char*,
    const QuantizeFactor<int>&);
template VEXO_EXPORT int RecordRepeatData<int>(std::string, std::string, const std::vector<int>, std::string);
template VEXO_EXPORT int RecordRepeatData<float>(std::string, std::string, const std::vector<float>, std::string);
template VEXO_EXPORT int RecordRepeatDataKernel<int>(int, const unsigned char*, unsigned long, const char*,
    const QuantizeFactor<int>&);
template VEXO_EXPORT int RecordRepeatDataKernel<float>(int, const unsigned char*, unsigned long, const char*,
    const QuantizeFactor<float>&);

}  // namespace util

int RecordScaleOffset(const std::string& recordFile, const std::string& layerName, const util::FloatData& scale,
    const util::IntData& offset)
{
    return util::RecordFactor(__func__, recordFile, layerName, scale, offset, "data");
}

int RecordScaleOffsetWeight(const std::string& recordFile, const std::string& layerName,
    const util::FloatData& scale, const util::IntData& offset)
{
    return util::RecordFactor(__func__, recordFile, layerName, scale, offset, "weight");
}
