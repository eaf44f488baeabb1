/*
 * Writes a parsed and calibrated graph to path + ".kvr" as text. The text is a "kvr 1" header, a
 * "graph" line with the graph's name, then one "key value" line per attribute. Every call is
 * recorded through graph_sdk::Call. A result forced by VEXO_SDK_FORCE returns before any check or
 * write.
 */
#include "vexo_save.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "sdk_trace.h"

namespace vexo {

namespace {

// One value per line: a value may not break the line structure.
std::string OneLine(const std::string& text)
{
    // Backslashes are doubled first, so the escapes stay unambiguous: a real newline becomes the
    // two characters \n, while a backslash followed by n becomes \\n.
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int Save(gk::Graph& graph, std::string path)
{
    graph_sdk::Call call("vexo::Save");
    call.Arg(graph.GetName()).Arg(path);
    int forced = 0;
    if (graph_sdk::Forced("vexo::Save", forced)) {
        return call.Done(forced);
    }
    // Both attributes must be present; only their presence is checked, not their values.
    if (!graph.HasAttr("framework") || !graph.HasAttr("calibrated")) {
        graph_sdk::Diagnose("save: graph %s has not been parsed and calibrated", graph.GetName().c_str());
        return call.Done(1);
    }
    if (path.empty()) {
        graph_sdk::Diagnose("save: no output path");
        return call.Done(1);
    }
    // Only the name and the attribute values go through OneLine; attribute keys are written
    // exactly as they are.
    std::string text = "kvr 1\ngraph " + OneLine(graph.GetName()) + "\n";
    for (const auto& attr : graph.Attrs()) {
        text += attr.first + " " + OneLine(attr.second) + "\n";
    }

    // Written beside the target and renamed over it, so a reader never sees half a model.
    const std::string target = path + ".kvr";
    // The process id keeps two processes that save the same target from sharing a temporary file;
    // rename then puts the finished file in place in one step.
    const std::string temporary = target + ".tmp" + std::to_string(getpid());
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        graph_sdk::Diagnose("save: cannot create %s", temporary.c_str());
        return call.Done(1);
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    // A failed write, close or rename all end the same way: the temporary is removed, a diagnostic
    // is printed and 1 is returned.
    if (!written || !closed || std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::remove(temporary.c_str());
        graph_sdk::Diagnose("save: cannot write %s", target.c_str());
        return call.Done(1);
    }
    return call.Done(0);
}

}  // namespace vexo
