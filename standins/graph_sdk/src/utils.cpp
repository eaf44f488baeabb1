/*
 * Path checks and string splitting used while options are validated, each recorded in the
 * transcript. Both path checks return 0 when the path is usable and 1 otherwise, and either can be
 * forced through VEXO_SDK_FORCE.
 */
#include "vexo_utils.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "sdk_trace.h"

namespace vexo {

int CheckInputPathValid(const std::string& path)
{
    graph_sdk::Call call("vexo::CheckInputPathValid");
    call.Arg(path);
    int forced = 0;
    if (graph_sdk::Forced("vexo::CheckInputPathValid", forced)) {
        return call.Done(forced);
    }
    struct stat info {};
    // An embedded NUL is rejected because c_str() would hand stat a shorter path. stat follows
    // symbolic links, so a link to a readable regular file passes.
    if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos ||
        stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), R_OK) != 0) {
        return call.Done(1);
    }
    return call.Done(0);
}

int CheckOutputPathValid(const std::string& path, const std::string& optionName)
{
    graph_sdk::Call call("vexo::CheckOutputPathValid");
    call.Arg(path).Arg(optionName);
    int forced = 0;
    if (graph_sdk::Forced("vexo::CheckOutputPathValid", forced)) {
        return call.Done(forced);
    }
    // Room for the extension the saver adds.
    if (path.empty() || path.size() + 8 >= PATH_MAX || path.back() == '/' || path.find('\0') != std::string::npos) {
        return call.Done(1);
    }
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return call.Done(1);
    }
    const size_t slash = path.rfind('/');
    // For example, "model" gives ".", "/model" gives "/", and "out/tiny" gives "out".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // The parent must be an existing directory that the process can both write to and enter.
    if (stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || access(parent.c_str(), W_OK | X_OK) != 0) {
        return call.Done(1);
    }
    return call.Done(0);
}

void Utils::Split(const std::string& text, std::vector<std::string>& out, const std::string& separator)
{
    graph_sdk::Call("vexo::Utils::Split").Arg(text).Arg(separator).Done();
    // Results are appended to out, which is never cleared. An empty separator yields the whole
    // text as one element.
    if (separator.empty()) {
        out.push_back(text);
        return;
    }
    size_t pos = 0;
    while (true) {
        const size_t end = text.find(separator, pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            return;
        }
        // Adjacent or trailing separators give empty elements: splitting "a,,b," on "," yields
        // "a", "", "b" and "".
        out.push_back(text.substr(pos, end - pos));
        pos = end + separator.size();
    }
}

}  // namespace vexo
