/*
 * Parses the semicolon-separated out-node list into (name, index) pairs held by the process-wide
 * Context. The stored list is replaced only when every entry is well formed, so a rejected string
 * leaves the previous list in place. An empty string is accepted and clears the list.
 */
#include "vexo_context.h"

#include <cerrno>
#include <cstdlib>

#include "sdk_trace.h"

namespace vexo {

Context* Context::GetInstance()
{
    // Function-local static: built on the first call, one per process.
    static Context instance;
    return &instance;
}

int Context::ParseOutNodes(std::string& outNodes)
{
    graph_sdk::Call call("vexo::Context::ParseOutNodes");
    call.Arg(outNodes);
    int forced = 0;
    if (graph_sdk::Forced("vexo::Context::ParseOutNodes", forced)) {
        return call.Done(forced);
    }
    std::vector<std::pair<std::string, int>> nodes;
    size_t pos = 0;
    while (pos < outNodes.size()) {
        size_t end = outNodes.find(';', pos);
        if (end == std::string::npos) {
            end = outNodes.size();
        }
        const std::string entry = outNodes.substr(pos, end - pos);
        // Node names may hold ':' themselves; the index follows the last one.
        const size_t colon = entry.rfind(':');
        // Example: "conv:1;a:b:2" gives ("conv",1) and ("a:b",2), while "conv", ":1", "conv:" and
        // "conv:x" are each rejected.
        if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size() ||
            entry.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
            graph_sdk::Diagnose("out nodes: entry '%s' is not name:index", entry.c_str());
            return call.Done(1);
        }
        errno = 0;
        const long index = std::strtol(entry.c_str() + colon + 1, nullptr, 10);
        // Only digits reach here, so the index is never negative; values above 65535, or too large
        // for long, are refused.
        if (errno != 0 || index > 65535) {
            graph_sdk::Diagnose("out nodes: index of '%s' is out of range", entry.c_str());
            return call.Done(1);
        }
        nodes.emplace_back(entry.substr(0, colon), static_cast<int>(index));
        pos = end + 1;
        // A trailing ';' would end the loop with an empty last entry unread, so it is caught here;
        // an empty entry in the middle fails the colon test above.
        if (end + 1 == outNodes.size()) {
            graph_sdk::Diagnose("out nodes: '%s' ends with an empty entry", outNodes.c_str());
            return call.Done(1);
        }
    }
    outNodes_ = std::move(nodes);
    return call.Done(0);
}

}  // namespace vexo
