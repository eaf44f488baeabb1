// Graph of the graph libraries. This small version carries what the parsers and the
// calibration learned about their inputs, in order, for the saver to write.
#ifndef GK_GRAPH_H
#define GK_GRAPH_H

#include <string>
#include <utility>
#include <vector>

namespace gk {

class Graph {
public:
    explicit Graph(const char* name) : name_(name == nullptr ? "" : name) {}
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    const std::string& GetName() const { return name_; }

    void AddAttr(const std::string& key, const std::string& value) { attrs_.emplace_back(key, value); }
    bool HasAttr(const std::string& key) const;
    const std::vector<std::pair<std::string, std::string>>& Attrs() const { return attrs_; }

private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> attrs_;
};

}  // namespace gk

#endif  // GK_GRAPH_H
