/*
 * Answers whether the graph holds at least one attribute with the given key, by a linear scan.
 */
#include "gk_graph.h"

namespace gk {

bool Graph::HasAttr(const std::string& key) const
{
    for (const auto& attr : attrs_) {
        if (attr.first == key) {
            return true;
        }
    }
    return false;
}

}  // namespace gk
