// Path checks and text helpers of the graph SDK.
#ifndef VEXO_UTILS_H
#define VEXO_UTILS_H

#include <string>
#include <vector>

namespace vexo {

// 0 when the path names a readable regular file.
int CheckInputPathValid(const std::string& path);

// 0 when a file can be created at the path: not empty, not a directory, and its parent an
// existing writable directory. optionName names the flag in diagnostics.
int CheckOutputPathValid(const std::string& path, const std::string& optionName);

class Utils {
public:
    // Appends the pieces of text between separators to out, empty pieces included.
    static void Split(const std::string& text, std::vector<std::string>& out, const std::string& separator);
};

}  // namespace vexo

#endif  // VEXO_UTILS_H
