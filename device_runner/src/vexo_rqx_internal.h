// Helpers of the C run path, shared with the tests.
#ifndef VEXO_RQX_INTERNAL_H
#define VEXO_RQX_INTERNAL_H

#include <fstream>
#include <string>

#include "rqx_records.h"
#include "vexo_rqx.h"

namespace vexo {

// Bytes per element of a dtype name, 0 when the name is none of "float", "int32",
// "float16" (or null).
uint64_t DtypeSize(const char* dtype);
// Descriptor of one caller buffer; an unknown dtype gives length 0.
void ParserData(vexo::VoidData data, rqx::DataBuf& buf);
// The path to write, with its directory made canonical; empty when the directory does
// not resolve. A path without "/" is returned as it is.
std::string ResolveFilePath(std::string path);
// Writes the profiling summary; the first row carries info.totalTimeUs.
void WriteSummary(rqx::RunResult result, const vexo::ResultInfo& info, std::ofstream& out);

}  // namespace vexo

#endif  // VEXO_RQX_INTERNAL_H
