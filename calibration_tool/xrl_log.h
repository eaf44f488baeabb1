// Log lines of vexo_xrl: "[<source file>:<line>]" and the text, module "VEXO".
#ifndef VEXO_XRL_LOG_H
#define VEXO_XRL_LOG_H

#include "vexo_log.h"

namespace vexo {

constexpr const char* XrlSourceName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

}  // namespace vexo

// The format is written out whole at each call, beginning "[%s:%d]"; file and line are added.
#define VEXO_XRL_LOG_ERROR(format, ...) \
    ::vexo::VexoLog::LogOut("error", "VEXO", "[ERROR]", format, ::vexo::XrlSourceName(__FILE__), __LINE__, ##__VA_ARGS__)
#define VEXO_XRL_LOG_WARNING(format, ...) \
    ::vexo::VexoLog::LogOut("warning", "VEXO", "[WARNING]", format, ::vexo::XrlSourceName(__FILE__), __LINE__, ##__VA_ARGS__)

#endif  // VEXO_XRL_LOG_H
