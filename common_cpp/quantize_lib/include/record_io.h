// What the layer writers and the splicing writer share about the record file itself.
#ifndef VEXO_RECORD_IO_H
#define VEXO_RECORD_IO_H

#include <string>

namespace util {

// True when text can stand between the double quotes of a key or dst_type line. The
// format has no escapes: white space ends a value, a double quote upsets the brace
// count, and a control character (a NUL above all) would make the name differ from
// what a reader of the file sees.
inline bool IsStorableRecordText(const std::string& text)
{
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F || byte == ' ' || byte == '"') {
            return false;
        }
    }
    return true;
}

}  // namespace util

#endif  // VEXO_RECORD_IO_H
