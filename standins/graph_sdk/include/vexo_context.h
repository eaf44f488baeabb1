// Process context of the graph SDK.
#ifndef VEXO_CONTEXT_H
#define VEXO_CONTEXT_H

#include <string>
#include <utility>
#include <vector>

namespace vexo {

class Context {
public:
    static Context* GetInstance();

    // Takes "name:index;name:index;..." (empty means none); 0 when every entry is well formed.
    // The text may be rewritten in place.
    int ParseOutNodes(std::string& outNodes);

    const std::vector<std::pair<std::string, int>>& OutNodes() const { return outNodes_; }

private:
    Context() = default;
    std::vector<std::pair<std::string, int>> outNodes_;
};

}  // namespace vexo

#endif  // VEXO_CONTEXT_H
