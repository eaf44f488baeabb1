// Error lines of the device-runner interface: "[ERROR][<source file>:<line>] ...".
#ifndef VEXO_RQX_REPORT_H
#define VEXO_RQX_REPORT_H

#include <cstdio>

namespace vexo {
namespace detail {

constexpr const char* SourceFileName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

}  // namespace detail
}  // namespace vexo

// fmt is the whole line, starting with "[ERROR][%s:%d] ", so the compiler checks it.
#define RQX_REPORT(fmt, ...) \
    std::printf(fmt, ::vexo::detail::SourceFileName(__FILE__), __LINE__, ##__VA_ARGS__)

#endif  // VEXO_RQX_REPORT_H
