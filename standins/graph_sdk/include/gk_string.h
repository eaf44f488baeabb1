// String type of the graph libraries' option maps.
#ifndef GK_STRING_H
#define GK_STRING_H

#include <string>

namespace gk {

class LumeraString {
public:
    LumeraString() = default;
    LumeraString(const char* text) : text_(text == nullptr ? "" : text) {}  // NOLINT: implicit like a C string

    const char* GetString() const { return text_.c_str(); }
    bool operator<(const LumeraString& other) const { return text_ < other.text_; }
    bool operator==(const LumeraString& other) const { return text_ == other.text_; }

private:
    std::string text_;
};

}  // namespace gk

#endif  // GK_STRING_H
