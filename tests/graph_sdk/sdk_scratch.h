// A scratch directory for the stand-in SDK tests, removed when the object goes.
#ifndef VEXO_TESTS_SDK_SCRATCH_H
#define VEXO_TESTS_SDK_SCRATCH_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// Owns a fresh directory under the system temp directory for one test and removes it, contents
// included, on destruction; copying is deleted so only one object ever removes it.
class SdkScratch {
public:
    SdkScratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexo_sdk_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place; on failure the test is marked failed but goes on
        // using the unfilled pattern as its path.
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~SdkScratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    SdkScratch(const SdkScratch&) = delete;
    SdkScratch& operator=(const SdkScratch&) = delete;

    std::string Path(const std::string& name) const { return path_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Protobuf wire encoding, written out by hand for the fixtures.
inline std::string Varint(unsigned long long value)
{
    std::string out;
    // Seven bits per byte, low bits first, with the high bit set on all but the last byte: 300
    // gives 0xac 0x02, and 0 gives a single 0x00 byte.
    do {
        unsigned char byte = value & 0x7f;
        value >>= 7;
        out += static_cast<char>(byte | (value != 0 ? 0x80 : 0));
    } while (value != 0);
    return out;
}
inline std::string LenField(unsigned number, const std::string& payload)
{
    // The key is the field number shifted left three with wire type 2 in the low bits, so field 1
    // gives the byte 0x0a.
    return Varint(number << 3 | 2) + Varint(payload.size()) + payload;
}
inline std::string VarintField(unsigned number, unsigned long long value)
{
    return Varint(number << 3) + Varint(value);
}

#endif  // VEXO_TESTS_SDK_SCRATCH_H
