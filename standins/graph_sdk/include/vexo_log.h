// Log of the graph SDK: lines go to standard error as <tag>[<module>]<message>, filtered by
// the level set with Init (debug < info < warning < error).
#ifndef VEXO_LOG_H
#define VEXO_LOG_H

#include <string>

namespace vexo {

class VexoLog {
public:
    static VexoLog* GetInstance();

    // Accepts "debug", "info", "warning" or "error"; 0 when the level was set.
    int Init(const std::string& level);

    static void LogOut(const std::string& level, const std::string& module, const std::string& tag,
                       const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
    VexoLog() = default;
};

}  // namespace vexo

#endif  // VEXO_LOG_H
