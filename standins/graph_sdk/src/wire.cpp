/*
 * File checks for model inputs: an FNV-1a stamp of a file's bytes, a walk over the top-level
 * fields of a protobuf binary file, and a lexical check of a protobuf text file. All three open
 * the file through OpenRegular, so a missing path or a non-regular file fails before any byte is
 * read. Each check reports failure by returning false with a reason written to why.
 */
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include "model_files.h"

namespace graph_sdk {

namespace {

// Closes the FILE when the owning File goes out of scope, so each early return below releases it.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// On failure, returns a null File with why set. size is the stat size and is set only on success.
File OpenRegular(const std::string& path, uint64_t& size, std::string& why)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        return nullptr;
    }
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        why = path + " cannot be opened for reading";
        return nullptr;
    }
    size = static_cast<uint64_t>(info.st_size);
    return file;
}

// false at end of file or after 10 bytes without a final byte
bool ReadVarint(FILE* file, uint64_t& value, bool& atEnd)
{
    // Each byte supplies seven bits, lowest group first. For example, the bytes 0x96 0x01 give
    // 0x16 + (1 << 7) = 150.
    value = 0;
    atEnd = false;
    for (int shift = 0; shift < 70; shift += 7) {
        const int c = std::fgetc(file);
        if (c == EOF) {
            // atEnd is true only when the file ends before the first byte. That marks a clean end
            // between fields rather than a truncated value.
            atEnd = shift == 0;
            return false;
        }
        value |= static_cast<uint64_t>(c & 0x7f) << shift;
        if ((c & 0x80) == 0) {
            // At shift 63 only one of the 64 bits is left, so a tenth byte above 1 would overflow
            // and is rejected.
            return shift < 63 || c <= 1;
        }
    }
    return false;
}

}  // namespace

bool StampFile(const std::string& path, FileStamp& stamp, std::string& why)
{
    uint64_t size = 0;
    File file = OpenRegular(path, size, why);
    if (!file) {
        return false;
    }
    // FNV-1a: each byte is XORed in and then the hash is multiplied. These are the standard 64-bit
    // offset and prime.
    uint64_t hash = 0xcbf29ce484222325ULL;
    uint64_t total = 0;
    unsigned char buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        for (size_t i = 0; i < got; ++i) {
            hash = (hash ^ buffer[i]) * 0x100000001b3ULL;
        }
        // The recorded size is the count of bytes actually read, not the stat size that
        // OpenRegular returned.
        total += got;
    }
    if (std::ferror(file.get())) {
        why = path + " could not be read";
        return false;
    }
    stamp.size = total;
    stamp.fnv1a64 = hash;
    return true;
}

std::string StampText(const std::string& path, const FileStamp& stamp)
{
    char digits[17];
    // The hash is always 16 lowercase hex digits, zero-padded, so the stamp text has a fixed form
    // for equal files.
    std::snprintf(digits, sizeof digits, "%016" PRIx64, stamp.fnv1a64);
    return path + " size=" + std::to_string(stamp.size) + " fnv1a64=" + digits;
}

bool WalkWireFields(const std::string& path, const std::function<bool(uint32_t, int, std::string&)>& visit,
                    std::string& why)
{
    uint64_t size = 0;
    File file = OpenRegular(path, size, why);
    if (!file) {
        return false;
    }
    // A zero-length file is refused here, although the loop would otherwise walk it as zero
    // fields.
    if (size == 0) {
        why = path + " is empty";
        return false;
    }
    uint64_t offset = 0;
    while (true) {
        uint64_t key = 0;
        bool atEnd = false;
        if (!ReadVarint(file.get(), key, atEnd)) {
            if (atEnd) {
                return true;
            }
            why = path + ": malformed field key";
            return false;
        }
        // A key holds the field number above its low three bits, and those bits give the wire
        // type. For example, key 0x12 is field 2, type 2.
        const uint64_t number = key >> 3;
        const int wireType = static_cast<int>(key & 7);
        // Field numbers run from 1 to 2^29 - 1; zero and anything larger are rejected.
        if (number == 0 || number > 0x1fffffff) {
            why = path + ": field number out of range";
            return false;
        }
        uint64_t skip = 0;
        // Types 0, 1, 2 and 5 are the protobuf varint, 64-bit, length-delimited and 32-bit kinds.
        // The group types 3 and 4, and anything higher, fall to default and fail.
        switch (wireType) {
            case 0: {
                uint64_t ignored = 0;
                // A varint payload is read and dropped, which leaves skip at 0.
                if (!ReadVarint(file.get(), ignored, atEnd)) {
                    why = path + ": truncated varint";
                    return false;
                }
                break;
            }
            case 1: skip = 8; break;
            case 2:
                if (!ReadVarint(file.get(), skip, atEnd)) {
                    why = path + ": truncated length";
                    return false;
                }
                break;
            case 5: skip = 4; break;
            default:
                why = path + ": unsupported wire type " + std::to_string(wireType);
                return false;
        }
        // offset is the position just past the key and any length. If ftell fails, offset is taken
        // as size, so any nonzero skip then fails the bounds check.
        const long here = std::ftell(file.get());
        offset = here < 0 ? size : static_cast<uint64_t>(here);
        // Comparing against size - offset keeps a huge length from overflowing an addition.
        if (skip > size - offset) {
            why = path + ": field " + std::to_string(number) + " runs past the end of the file";
            return false;
        }
        if (skip > 0 && std::fseek(file.get(), static_cast<long>(offset + skip), SEEK_SET) != 0) {
            why = path + " could not be read";
            return false;
        }
        // The payload has already been skipped, so the visitor sees only the field number and wire
        // type. A visitor that returns false ends the walk with whatever it wrote to why.
        if (!visit(static_cast<uint32_t>(number), wireType, why)) {
            return false;
        }
    }
}

bool CheckTextProto(const std::string& path, const char* const* blockNames, size_t blockCount, std::string& why)
{
    uint64_t size = 0;
    File file = OpenRegular(path, size, why);
    if (!file) {
        return false;
    }
    // A one-pass scanner that tracks brace depth, # comments, quoted strings and the last
    // identifier. It only checks that the file is text, that its braces and quotes balance, and
    // that it holds at least one top-level block with a listed name.
    int depth = 0;
    bool inComment = false;
    char quote = 0;
    bool escaped = false;
    bool sawBlock = false;
    std::string word;      // identifier being read at depth 0
    std::string lastWord;  // last complete identifier at depth 0
    uint64_t count = 0;
    int c = 0;
    while ((c = std::fgetc(file.get())) != EOF) {
        ++count;
        // NUL and control bytes other than tab, newline and carriage return mark a binary file.
        // Bytes from 0x80 up pass, since fgetc returns them as positive values.
        if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            why = path + " is not a text file";
            return false;
        }
        if (inComment) {
            // A comment runs to the end of its line; the newline ends it and is not scanned any
            // further.
            inComment = c != '\n';
            continue;
        }
        if (quote != 0) {
            // After a backslash the next character is taken as it is, so \" does not close the
            // string and an escaped newline does not end it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == quote) {
                quote = 0;
            } else if (c == '\n') {
                why = path + ": unterminated string";
                return false;
            }
            continue;
        }
        const bool identChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (identChar) {
            word += static_cast<char>(c);
            continue;
        }
        // A finished identifier survives the spaces, tabs, newlines and ':' below, so both "net {"
        // and "net: {" count as a block named net.
        if (!word.empty()) {
            lastWord = word;
            word.clear();
        }
        if (c == '#') {
            inComment = true;
        } else if (c == '"' || c == '\'') {
            quote = static_cast<char>(c);
            lastWord.clear();
        } else if (c == '{') {
            if (depth == 0) {
                for (size_t i = 0; i < blockCount; ++i) {
                    // Only a '{' at depth 0 is matched against blockNames; identifiers before
                    // nested braces are ignored.
                    sawBlock = sawBlock || lastWord == blockNames[i];
                }
            }
            ++depth;
            lastWord.clear();
        } else if (c == '}') {
            // Going below zero fails at once. Open braces or an open quote left at the end are
            // caught after the loop.
            if (--depth < 0) {
                why = path + ": unbalanced '}'";
                return false;
            }
            lastWord.clear();
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ':') {
            lastWord.clear();
        }
    }
    // A read error is reported before the empty, balance and block checks.
    if (std::ferror(file.get())) {
        why = path + " could not be read";
        return false;
    }
    if (count == 0) {
        why = path + " is empty";
        return false;
    }
    if (quote != 0 || depth != 0) {
        why = path + ": unbalanced braces or quotes";
        return false;
    }
    if (!sawBlock) {
        // blockNames[0] names the block in the message, so blockCount must be at least 1.
        why = path + " holds no " + blockNames[0] + " block";
        return false;
    }
    return true;
}

}  // namespace graph_sdk
