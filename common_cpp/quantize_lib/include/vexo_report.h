// Diagnostics of the algorithm libraries: one printf to standard output per report,
// "[ERROR][<function>][<line>] " then the text. The status code is the result; these
// are for people reading the log. Not installed: the macros are no caller's business.
#ifndef VEXO_REPORT_H
#define VEXO_REPORT_H

#include <cstdio>

// Report under the enclosing function's own name, text followed by a newline.
#define VEXO_ERROR(fmt, ...) \
  std::printf("[ERROR][%s][%d] " fmt "\n", __func__, __LINE__, ##__VA_ARGS__)

// Report under an explicit name (a helper reporting for the step it implements).
#define VEXO_ERROR_AS(name, fmt, ...) \
  std::printf("[ERROR][%s][%d] " fmt "\n", name, __LINE__, ##__VA_ARGS__)

// The few texts that end without a newline.
#define VEXO_ERROR_NO_NL(fmt, ...) \
  std::printf("[ERROR][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

#define VEXO_ERROR_AS_NO_NL(name, fmt, ...) \
  std::printf("[ERROR][%s][%d] " fmt, name, __LINE__, ##__VA_ARGS__)

#define VEXO_INFO(fmt, ...) \
  std::printf("[INFO][%s][%d] " fmt "\n", __func__, __LINE__, ##__VA_ARGS__)

#endif  // VEXO_REPORT_H
