// Error recorder of the graph SDK: the user-facing report of a rejected command line.
#ifndef VEXO_ERROR_REPORT_H
#define VEXO_ERROR_REPORT_H

#include <string>

namespace vexo {

void ReportCmdError(const std::string& message);

}  // namespace vexo

#endif  // VEXO_ERROR_REPORT_H
