#include "proto_simulator.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "record_io.h"

namespace vexo_tf {

int ParseRecordFile(std::string path, InnerData& data)
{
    InnerProto proto;
    int ret = proto.Init();
    if (ret != util::SUCCESS) {
        return ret;
    }
    std::vector<char> resolved(PATH_MAX + 1, '\0');
    if (realpath(path.c_str(), resolved.data()) == nullptr) {
        return util::PATH_NOT_RESOLVED;
    }
    // A file that is there but cannot be read in full is not an empty file: reading it as
    // one would make the next write drop every record it holds.
    std::string text;
    if (util::ReadRecordFile(resolved.data(), text) != 0) {
        return util::PATH_NOT_RESOLVED;
    }
    return proto.Parse(text, data);
}

int WriteToRecordFile(InnerData& data, const std::string& path)
{
    const std::string text = data.Dump();

    // Replace the file a symbolic link points to, not the link.
    std::string target = path;
    std::vector<char> resolved(PATH_MAX + 1, '\0');
    if (realpath(path.c_str(), resolved.data()) != nullptr) {
        target = resolved.data();
    }
    return util::ReplaceRecordFile(target, text) ? util::SUCCESS : util::OPEN_FOR_WRITE_FAILED;
}

}  // namespace vexo_tf
