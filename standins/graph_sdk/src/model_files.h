// File inspection shared by the stand-in parsers, calibration and saver.
#ifndef GRAPH_SDK_MODEL_FILES_H
#define GRAPH_SDK_MODEL_FILES_H

#include <cstdint>
#include <functional>
#include <string>

namespace graph_sdk {

struct FileStamp {
    uint64_t size = 0;
    uint64_t fnv1a64 = 0;
};

// Reads the whole file once: its size and FNV-1a 64 checksum.
bool StampFile(const std::string& path, FileStamp& stamp, std::string& why);

// "<path> size=<bytes> fnv1a64=<16 hex digits>"
std::string StampText(const std::string& path, const FileStamp& stamp);

// Walks the top-level fields of a protobuf wire-format file without loading it, calling
// visit(fieldNumber, wireType) for each; false (with a reason) on a malformed or truncated
// encoding, an empty file, or when visit returns false.
bool WalkWireFields(const std::string& path, const std::function<bool(uint32_t, int, std::string&)>& visit,
                    std::string& why);

// A protobuf text-format file: printable text, balanced braces outside strings and comments,
// and at least one top-level block named by one of the given words (e.g. "layer").
bool CheckTextProto(const std::string& path, const char* const* blockNames, size_t blockCount, std::string& why);

}  // namespace graph_sdk

#endif  // GRAPH_SDK_MODEL_FILES_H
