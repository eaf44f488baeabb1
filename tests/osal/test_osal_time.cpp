// Calendar time, the monotonic tick and capped sleeping.
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tosl_linux_time.h"

namespace {

// Sets TZ for one test; each test runs in a process of its own, but leave it as found.
class ScopedTz {
public:
    // Copies the current TZ into old_ before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    explicit ScopedTz(const char* tz)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ, so the conversions that follow use the new zone
        // rather than a cached one.
        tzset();
    }
    // Puts back the saved value, or unsets TZ if it was absent, so an absent TZ is not turned into
    // one set to an empty string.
    ~ScopedTz()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// The checks show that tsLocalTimeR is expected to fill only second through year, with month
// counted from 1, and to leave the other four fields as they were.
TEST(OsalTime, LocalTimeRFillsTheFirstSixFields)
{
    struct Case {
        const char* tz;
        time_t value;
        int second, minute, hour, day, month, year;
    };
    // 1709642096 is 2024-03-05 12:34:56 UTC; 1704067199 is the last second of 2023.
    // POSIX zone strings count hours west, so "UTC-2" is two hours ahead.
    const Case cases[] = {
        {"UTC", 1709642096, 56, 34, 12, 5, 3, 2024},
        {"UTC-2", 1709642096, 56, 34, 14, 5, 3, 2024},
        {"UTC+13", 1709642096, 56, 34, 23, 4, 3, 2024},
        {"UTC", 1704067199, 59, 59, 23, 31, 12, 2023},
        {"UTC", 0, 0, 0, 0, 1, 1, 1970},
    };
    // Worked case: under "UTC+13" local time is 13 hours behind UTC, so 12:34:56 on the 5th
    // becomes 23:34:56 on the 4th.
    for (const Case& c : cases) {
        ScopedTz tz(c.tz);
        tsCalendarTime t;
        // -7 marks fields the call must not write; the checks below expect each to still read -7.
        t.dayOfWeek = -7;
        t.dayOfYear = -7;
        t.isDst = -7;
        t.milliseconds = -7;
        // ASSERT ends the test on failure, so the field checks never read a t the call did not
        // fill.
        ASSERT_EQ(tsLocalTimeR(&c.value, &t), TS_OK) << c.tz << " " << c.value;
        EXPECT_EQ(t.second, c.second);
        EXPECT_EQ(t.minute, c.minute);
        EXPECT_EQ(t.hour, c.hour) << c.tz;
        EXPECT_EQ(t.day, c.day);
        EXPECT_EQ(t.month, c.month);
        EXPECT_EQ(t.year, c.year);
        EXPECT_EQ(t.dayOfWeek, -7);
        EXPECT_EQ(t.dayOfYear, -7);
        EXPECT_EQ(t.isDst, -7);
        EXPECT_EQ(t.milliseconds, -7);
    }
    tsCalendarTime t;
    time_t v = 0;
    EXPECT_EQ(tsLocalTimeR(nullptr, &t), TS_INVALID_PARAM);
    EXPECT_EQ(tsLocalTimeR(&v, nullptr), TS_INVALID_PARAM);
}

// Reads the clock around fn and expects every field to match that second broken down by
// the C library, and the milliseconds to lie between the two readings; retries when a
// second boundary falls in between.
template <typename F>
void ExpectCurrentTime(F fn, bool utc)
{
    // Five attempts let the test ride out a run of second boundaries before giving up.
    for (int attempt = 0; attempt < 5; ++attempt) {
        struct timeval tb;
        struct timeval ta;
        gettimeofday(&tb, nullptr);
        tsCalendarTime t;
        ASSERT_EQ(fn(&t), TS_OK);
        gettimeofday(&ta, nullptr);
        // If the second changed during the call, fn may have read either second, so the reading
        // cannot be compared.
        if (tb.tv_sec != ta.tv_sec) {
            continue;
        }
        const time_t before = tb.tv_sec;
        struct tm tm;
        ASSERT_NE(utc ? gmtime_r(&before, &tm) : localtime_r(&before, &tm), nullptr);
        EXPECT_EQ(t.second, tm.tm_sec);
        EXPECT_EQ(t.minute, tm.tm_min);
        EXPECT_EQ(t.hour, tm.tm_hour);
        EXPECT_EQ(t.day, tm.tm_mday);
        EXPECT_EQ(t.month, tm.tm_mon + 1);
        EXPECT_EQ(t.year, tm.tm_year + 1900);
        EXPECT_EQ(t.dayOfWeek, tm.tm_wday);
        EXPECT_EQ(t.dayOfYear, tm.tm_yday);
        EXPECT_EQ(t.isDst, tm.tm_isdst);
        // Both readings share one second here, so their milliseconds bound fn's milliseconds from
        // below and above.
        EXPECT_GE(t.milliseconds, tb.tv_usec / 1000);
        EXPECT_LE(t.milliseconds, ta.tv_usec / 1000);
        return;
    }
    FAIL() << "clock kept crossing second boundaries";
}

TEST(OsalTime, CurrentTimeLocalAndUtc)
{
    // Five hours ahead of UTC makes local and UTC hours differ, so tsGetLocalTime and
    // tsGetSystemTime cannot pass by returning the same time.
    ScopedTz tz("UTC-5");
    ExpectCurrentTime(tsGetLocalTime, false);
    ExpectCurrentTime(tsGetSystemTime, true);
    EXPECT_EQ(tsGetLocalTime(nullptr), TS_INVALID_PARAM);
    EXPECT_EQ(tsGetSystemTime(nullptr), TS_INVALID_PARAM);

    struct timeval tv;
    EXPECT_EQ(tsGetTimeOfDay(&tv, nullptr), TS_OK);
    // Allows one second of slack, because time() and tsGetTimeOfDay can straddle a second
    // boundary.
    EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec - time(nullptr))), 1);
    EXPECT_EQ(tsGetTimeOfDay(nullptr, nullptr), TS_INVALID_PARAM);
}

TEST(OsalTime, TickCountIsTheRawMonotonicClock)
{
    // The 1000000000LL factor makes the product long long, so the nanosecond count does not
    // overflow a 32-bit tv_sec.
    auto ns = [](const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
    struct timespec a;
    struct timespec b;
    clock_gettime(CLOCK_MONOTONIC_RAW, &a);
    tsTickTime t = tsGetTickCount();
    clock_gettime(CLOCK_MONOTONIC_RAW, &b);
    const long long got = t.seconds * 1000000000LL + t.nanoseconds;
    // The tick must lie between the two raw monotonic readings taken around it.
    EXPECT_GE(got, ns(a));
    EXPECT_LE(got, ns(b));
    EXPECT_GE(t.nanoseconds, 0);
    EXPECT_LT(t.nanoseconds, 1000000000);
}

TEST(OsalTime, SleepIsCappedAtOneSecond)
{
    struct Case {
        uint32_t ms;
        double atLeast;
        double below;
    };
    // 4294968 ms is the first request whose microseconds wrap in 32 bits (to 704 us).
    const Case cases[] = {
        {1, 0.001, 0.5},
        {1000, 1.0, 3.0},
        {5000, 1.0, 3.0},
        {4294968, 1.0, 3.0},
    };
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tsSleep(c.ms), TS_OK);
        // The steady clock measures the elapsed time, so changes to wall time do not affect it.
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(s, c.atLeast) << c.ms;
        EXPECT_LT(s, c.below) << c.ms;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // A zero request must fail straight away, well under half a second, instead of sleeping.
    EXPECT_EQ(tsSleep(0), TS_INVALID_PARAM);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

}  // namespace
