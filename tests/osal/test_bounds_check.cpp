// The bounds-checked stand-ins the wrapper objects call.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cbounds.h"

namespace {

constexpr unsigned char kGuard = 0xA5;

TEST(BoundsCheck, MemsetSSetsAtMostDestMaxBytes)
{
    struct Case {
        size_t destMax;
        size_t count;
        int ret;
        size_t bytesSet;
    };
    const Case cases[] = {
        {8, 8, 0, 8},
        {8, 3, 0, 3},
        {8, 12, ERANGE, 8},  // count beyond the destination: fill what is there, report it
        {8, 0, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned char buf[16];
        std::memset(buf, kGuard, sizeof(buf));
        EXPECT_EQ(memset_s(buf, c.destMax, 0, c.count), c.ret) << c.destMax << "/" << c.count;
        for (size_t i = 0; i < sizeof(buf); ++i) {
            EXPECT_EQ(buf[i], i < c.bytesSet ? 0 : kGuard) << "byte " << i;
        }
    }
    unsigned char one = kGuard;
    EXPECT_EQ(memset_s(nullptr, 8, 0, 8), EINVAL);
    EXPECT_EQ(memset_s(&one, 0, 0, 1), EINVAL);
    EXPECT_EQ(memset_s(&one, static_cast<size_t>(-1), 0, 1), EINVAL);  // a negative size
    EXPECT_EQ(one, kGuard);
}

TEST(BoundsCheck, SnprintfSReportsTextThatDoesNotFit)
{
    struct Case {
        size_t destMax;
        size_t count;
        int ret;
        const char* text;  // what dest holds afterwards
    };
    // The text is always "ab/cd" (5 characters).
    const Case cases[] = {
        {16, 15, 5, "ab/cd"},
        {6, 5, 5, "ab/cd"},    // exactly fits with its NUL
        {5, 4, -1, "ab/c"},    // one short: cut and reported
        {16, 3, -1, "ab/"},    // count, not the buffer, is the limit
        {8, 8, -1, ""},        // count must stay below the buffer size
        {8, 20, -1, ""},
    };
    for (const Case& c : cases) {
        char buf[32];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(snprintf_s(buf, c.destMax, c.count, "%s/%s", "ab", "cd"), c.ret)
            << c.destMax << "/" << c.count;
        EXPECT_STREQ(buf, c.text) << c.destMax << "/" << c.count;
        EXPECT_EQ(buf[c.destMax], 'x') << "wrote past destMax";
    }
}

TEST(BoundsCheck, SnprintfSRejectsUnusableArguments)
{
    char buf[8] = "keep";
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "%d", 1), -1);
    EXPECT_EQ(snprintf_s(buf, 0, 0, "%d", 1), -1);
    EXPECT_STREQ(buf, "keep");
    // Through a plain pointer: the compilers refuse a null format at a checked call.
    int (*unchecked)(char*, size_t, size_t, const char*, ...) = snprintf_s;
    EXPECT_EQ(unchecked(buf, 8, 7, nullptr), -1);
    EXPECT_STREQ(buf, "");
}

}  // namespace
