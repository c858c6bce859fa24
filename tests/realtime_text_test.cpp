/*
 * Checks the three text forms of RealTime: toText with and without fixed decimals, toString, and
 * stream insertion. Tables of TextCase rows go through checkAll, which builds a time from raw
 * fields and compares all the forms. toText is a clock-style display cut to milliseconds, while
 * the other two show plain seconds with all nine decimals. Several rows hold fields that the
 * constructor would change, because the text has to follow the value and not the way it is split
 * between the fields.
 */
#include "plugin-model/RealTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

using _MirlPlugin::Mirl::RealTime;

namespace {

constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN = std::numeric_limits<int32_t>::min();

RealTime raw(int32_t sec, int32_t nsec) {
    RealTime t; // fields as given, not normalised
    t.sec = sec;
    t.nsec = nsec;
    return t;
}

std::string streamed(const RealTime &t) {
    std::ostringstream out;
    out << t;
    return out.str();
}

// One time and its expected texts: plain is toText(false), fixed is toText(true) and stream is the
// inserted form. The toString text has no column because checkAll derives it from stream.
struct TextCase {
    int32_t sec, nsec;
    const char *plain, *fixed, *stream;
};

void checkAll(const TextCase &c) {
    SCOPED_TRACE(std::to_string(c.sec) + ", " + std::to_string(c.nsec));
    const RealTime t = raw(c.sec, c.nsec);
    EXPECT_EQ(t.toText(false), c.plain);
    EXPECT_EQ(t.toText(true), c.fixed);
    EXPECT_EQ(streamed(t), c.stream);
    // toString gives the streamed text without its final R. The leading space of a time that is
    // not negative belongs to both forms, so only the last character is removed.
    std::string exact = c.stream;
    exact.pop_back();
    EXPECT_EQ(t.toString(), exact);
}

// 3725 s splits into 1 h, 2 min and 5 s, shown as 1:02:05. Milliseconds are cut off, not rounded,
// so 1.999999999 s stays 1.999. Plain text drops trailing zeros, while fixed text pads to three
// decimals.
TEST(RealTimeText, WorkedTable) {
    const TextCase cases[] = {
        {0, 0, "0", "0.000", " 0.000000000R"},
        {1, 500000000, "1.5", "1.500", " 1.500000000R"},
        {-1, -500000000, "-1.5", "-1.5", "-1.500000000R"},
        {0, -500000000, "-0.5", "-0.5", "-0.500000000R"},
        {5, 250000000, "5.25", "5.250", " 5.250000000R"},
        {42, 0, "42", "42.000", " 42.000000000R"},
        {60, 0, "1:00", "1:00.000", " 60.000000000R"},
        {75, 500000000, "1:15.5", "1:15.500", " 75.500000000R"},
        {599, 999000000, "9:59.999", "9:59.999", " 599.999000000R"},
        {3600, 0, "1:00:00", "1:00:00.000", " 3600.000000000R"},
        {3725, 7000000, "1:02:05.007", "1:02:05.007", " 3725.007000000R"},
        {36610, 10000000, "10:10:10.01", "10:10:10.010", " 36610.010000000R"},
        {0, 500000, "0", "0.000", " 0.000500000R"},
        {1, 101000000, "1.101", "1.101", " 1.101000000R"},
        {1, 999999999, "1.999", "1.999", " 1.999999999R"},
    };
    for (const auto &c : cases) checkAll(c);
}

// The sign is decided before the digits are cut to milliseconds, so a time of -1 ns prints as -0.
TEST(RealTimeText, FieldLayout) {
    const TextCase cases[] = {
        // Minutes get a leading zero only when hours are shown; hours never do.
        {3900, 0, "1:05:00", "1:05:00.000", " 3900.000000000R"},
        {300, 0, "5:00", "5:00.000", " 300.000000000R"},
        {7, 0, "7", "7.000", " 7.000000000R"},
        {67, 0, "1:07", "1:07.000", " 67.000000000R"},
        {360000, 0, "100:00:00", "100:00:00.000", " 360000.000000000R"},
        {0, 1, "0", "0.000", " 0.000000001R"},
        {0, 20000000, "0.02", "0.020", " 0.020000000R"},
        {0, 300000000, "0.3", "0.300", " 0.300000000R"},
        {0, 40000000, "0.04", "0.040", " 0.040000000R"},
        // A negative time ignores fixed decimals.
        {-2, 0, "-2", "-2", "-2.000000000R"},
        {-3725, -7000000, "-1:02:05.007", "-1:02:05.007", "-3725.007000000R"},
        {0, -1, "-0", "-0", "-0.000000001R"},
    };
    for (const auto &c : cases) checkAll(c);
}

// Mixed-sign fields, as the constructor leaves (1, -500000000) for RealTime(-1, 1500000000),
// print their true value instead of digits like "1.-5".
TEST(RealTimeText, MixedSignFieldsShowTheTrueValue) {
    // The fields are combined before formatting: (61, -1) is 60.999999999 s, hence 1:00.999, and
    // (-3601, 999000000) is -3600.001 s.
    const TextCase cases[] = {
        {1, -500000000, "0.5", "0.500", " 0.500000000R"},
        {-1, 500000000, "-0.5", "-0.5", "-0.500000000R"},
        {61, -1, "1:00.999", "1:00.999", " 60.999999999R"},
        {-3601, 999000000, "-1:00:00.001", "-1:00:00.001", "-3600.001000000R"},
        // Not normalised at all: 1.5 s held as (0, 1500000000).
        {0, 1500000000, "1.5", "1.500", " 1.500000000R"},
    };
    for (const auto &c : cases) checkAll(c);
    EXPECT_EQ(RealTime(-1, 1500000000).toText(true), "0.500");
    EXPECT_EQ(RealTime(1, -1500000000).toString(), "-0.500000000");
}

// The most negative second has no 32-bit magnitude; the text still shows its value.
TEST(RealTimeText, RangeExtremes) {
    // 596523 hours are 2147482800 s, leaving 848 s, or 14:08, for MIN. In the last row the
    // nanoseconds add another 2.147483648 s, which moves the text past the range of the seconds
    // field itself.
    const TextCase cases[] = {
        {MAX, 999999999, "596523:14:07.999", "596523:14:07.999", " 2147483647.999999999R"},
        {MIN, 0, "-596523:14:08", "-596523:14:08", "-2147483648.000000000R"},
        {MIN, -999999999, "-596523:14:08.999", "-596523:14:08.999", "-2147483648.999999999R"},
        {MIN, MIN, "-596523:14:10.147", "-596523:14:10.147", "-2147483650.147483648R"},
    };
    for (const auto &c : cases) checkAll(c);
}

TEST(RealTimeText, StreamInsertionAppendsToWhatIsThere) {
    std::ostringstream out;
    out << "[" << RealTime(2, 5) << "][" << RealTime(0, -5) << "]";
    EXPECT_EQ(out.str(), "[ 2.000000005R][-0.000000005R]");
}

} // namespace
