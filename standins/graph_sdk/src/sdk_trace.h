// Test hooks of the stand-in SDK.
//
// VEXO_SDK_TRANSCRIPT=<file>: every public call appends one line to the file: its name, its
// arguments and, for calls with a result, "=> <result>", fields separated by tabs; tabs,
// newlines and backslashes inside a field are written as \t, \n and \\.
// VEXO_SDK_FORCE=<name>=<result>[,<name>=<result>...]: the named calls skip their work and
// return the given result (names as in the transcript, e.g. gk::xrlgrphCalibration=1).
#ifndef GRAPH_SDK_TRACE_H
#define GRAPH_SDK_TRACE_H

#include <map>
#include <string>

#include "gk_string.h"

namespace graph_sdk {

bool Forced(const char* call, int& result);

class Call {
public:
    explicit Call(const char* name);
    Call& Arg(const std::string& value);
    Call& Arg(const char* value);
    Call& Arg(long long value);
    Call& Arg(const std::map<gk::LumeraString, gk::LumeraString>& options);
    void Done();
    int Done(int result);

private:
    std::string line_;
};

// The stand-in's own diagnostics: through the log's filter, never into the transcript.
void Diagnose(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace graph_sdk

#endif  // GRAPH_SDK_TRACE_H
