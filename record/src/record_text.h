// For the library's own callers that have read the record file themselves, under a lock
// they already hold: reading it again through ParseRecordFile would wait for that lock.
#ifndef VEXO_RECORD_TEXT_H
#define VEXO_RECORD_TEXT_H

#include <string>

#include "proto_simulator.h"

namespace vexo_tf {

// Appends the records of a whole file's text to data; statuses as ParseRecordFile's parse.
int ParseRecordText(const std::string& text, InnerData& data);

}  // namespace vexo_tf

#endif  // VEXO_RECORD_TEXT_H
