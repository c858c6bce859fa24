/*
 * Pins down the arithmetic of RealTime, a time held as seconds and nanoseconds in two 32-bit
 * fields. Most tests are tables: each row is built or converted through RealTime, then its two
 * fields are compared one by one, with a scoped trace naming the row that failed. Results that do
 * not fit are expected to stop at the ends of the range, written (MAX, 999999999) and (MIN,
 * -999999999), instead of wrapping. The frame tests at the end rely on one pairing: frame2RealTime
 * drops the part below a nanosecond, and realTime2Frame rounds to the nearest frame, which undoes
 * that loss.
 */
#include "plugin-model/RealTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using _MirlPlugin::Mirl::RealTime;

namespace {

// The ends of the seconds field. The two are not symmetrical: MIN is -2147483648 and MAX is
// 2147483647, so negating or dividing MIN is an edge case in several tests below.
constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN = std::numeric_limits<int32_t>::min();

// Compares raw fields, so that a normalisation fault cannot hide behind operator==.
#define EXPECT_FIELDS(t, s, n)                                                                     \
    do {                                                                                           \
        const RealTime t_ = (t);                                                                   \
        EXPECT_EQ(t_.sec, (s));                                                                    \
        EXPECT_EQ(t_.nsec, (n));                                                                   \
    } while (0)

// A plain pair rather than a RealTime, so that expected values and inputs never pass through the
// constructor under test and cannot be normalised by it.
struct Fields {
    int32_t sec, nsec;
};

TEST(RealTime, DefaultAndZeroTimeAreZero) {
    EXPECT_FIELDS(RealTime(), 0, 0);
    EXPECT_FIELDS(RealTime::zeroTime, 0, 0);
}

// Nanoseconds are carried into the seconds until they lie in 0 to 999999999 for positive seconds,
// or -999999999 to 0 for negative ones. With zero seconds either sign may stay, as (0, -500000000)
// does. For (2, -1) one second is borrowed: 2 - 1 = 1 and 1000000000 - 1 = 999999999.
TEST(RealTime, ConstructorNormalises) {
    const struct {
        Fields in, out;
    } cases[] = {
        {{0, 1500000000}, {1, 500000000}},
        {{0, -1500000000}, {-1, -500000000}},
        {{2, -1}, {1, 999999999}},
        {{-2, 1}, {-1, -999999999}},
        {{0, -500000000}, {0, -500000000}},
        {{0, 999999999}, {0, 999999999}},
        {{0, 1000000000}, {1, 0}},
        {{0, -1000000000}, {-1, 0}},
        {{3, 2000000000}, {5, 0}},
        {{-3, -2000000000}, {-5, 0}},
        {{5, -2000000000}, {3, 0}},
        // The range is chosen by the sign of the given seconds, so these carry across zero and
        // keep mixed signs (value preserved).
        {{1, -1500000000}, {-1, 500000000}},
        {{-1, 1500000000}, {1, -500000000}},
        // Saturation when the carry would take the seconds past 32 bits.
        {{MAX, 1000000000}, {MAX, 999999999}},
        {{MAX, MAX}, {MAX, 999999999}},
        {{MIN, -1000000000}, {MIN, -999999999}},
        {{MIN, MIN}, {MIN, -999999999}},
        {{MAX, -1}, {MAX - 1, 999999999}},
        {{MIN, 1}, {MIN + 1, -999999999}},
    };
    // The input goes into the trace because the failure message alone shows only the output field
    // that differed.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.in.sec) + ", " + std::to_string(c.in.nsec));
        EXPECT_FIELDS(RealTime(c.in.sec, c.in.nsec), c.out.sec, c.out.nsec);
    }
}

// The fraction is rounded to the nearest nanosecond, and the rounding can carry: 0.9999999996 s is
// 999999999.6 ns, which rounds to 1000000000 and so becomes (1, 0). At exactly half a nanosecond,
// 0.0000000005 gives 1. The floor lies almost a second below MIN, so -2147483648.75 is still exact
// while -2147483649.0 saturates.
TEST(RealTime, FromSeconds) {
    const struct {
        double x;
        Fields out;
    } cases[] = {
        {1.5, {1, 500000000}},
        {-1.5, {-1, -500000000}},
        {0.9999999996, {1, 0}},
        {2.5, {2, 500000000}},
        {0.0, {0, 0}},
        {-0.0, {0, 0}},
        {0.0000000004, {0, 0}},
        {0.0000000005, {0, 1}},
        {-0.25, {0, -250000000}},
        // Far below a nanosecond, denormals included: zero, without faulting.
        {1e-300, {0, 0}},
        {-1e-300, {0, 0}},
        {std::numeric_limits<double>::denorm_min(), {0, 0}},
        // Every representable time comes out exact, up to the ends of the range; beyond them
        // the result saturates to (MAX, 999999999) and (MIN, -999999999).
        {2147483647.0, {MAX, 0}},
        {2147483647.5, {MAX, 500000000}},
        {2147483648.0, {MAX, 999999999}},
        {1e300, {MAX, 999999999}},
        {std::numeric_limits<double>::max(), {MAX, 999999999}},
        {-2147483647.0, {-MAX, 0}},
        {-2147483647.5, {-MAX, -500000000}},
        {-2147483648.0, {MIN, 0}},
        {-2147483648.5, {MIN, -500000000}},
        {-2147483648.75, {MIN, -750000000}},
        {-2147483649.0, {MIN, -999999999}},
        {-2147483650.0, {MIN, -999999999}},
        {-1e300, {MIN, -999999999}},
        {std::numeric_limits<double>::lowest(), {MIN, -999999999}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_FIELDS(RealTime::fromSeconds(c.x), c.out.sec, c.out.nsec);
    }
}

TEST(RealTime, FromSecondsRejectsNanAndInfinityWithOneMessage) {
    // Both signs of each value are tried, because a check written as a comparison against a limit
    // could catch one sign and let the other through.
    const double bad[] = {std::nan(""), -std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double x : bad) {
        SCOPED_TRACE(x);
        // Only one capture of stderr can be open at a time, so each pass must collect its text
        // before the next one starts. Capturing inside the loop also shows that the message is
        // printed for each bad value, not just for the first.
        testing::internal::CaptureStderr();
        const RealTime t = RealTime::fromSeconds(x);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR: NaN/Inf passed to Mirl::RealTime::fromSeconds\n");
        // After reporting the error the conversion returns zero time, not an end of the range as
        // it does for large finite values.
        EXPECT_FIELDS(t, 0, 0);
    }
}

// Seconds and the remainder both take the sign of the input: -1500 ms splits into -1 s and -500
// ms, giving (-1, -500000000). No input can saturate, since even MIN is only about 2147483
// seconds.
TEST(RealTime, FromMilliseconds) {
    const struct {
        int32_t ms;
        Fields out;
    } cases[] = {
        {0, {0, 0}},
        {1500, {1, 500000000}},
        {-1500, {-1, -500000000}},
        {-500, {0, -500000000}},
        {999, {0, 999000000}},
        {MAX, {2147483, 647000000}},
        {MIN, {-2147483, -648000000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_FIELDS(RealTime::fromMilliseconds(c.ms), c.out.sec, c.out.nsec);
    }
}

// Results are normalised again after the fields are combined. In the first sum the nanoseconds
// reach 1100000000, so one second is carried and 100000000 remains. In the first difference they
// fall to -400000000, so a second is borrowed and 600000000 remains.
TEST(RealTime, AdditionSubtractionAndNegation) {
    EXPECT_FIELDS(RealTime(1, 600000000) + RealTime(0, 500000000), 2, 100000000);
    EXPECT_FIELDS(RealTime(1, 0) + RealTime(-2, -500000000), -1, -500000000);
    EXPECT_FIELDS(RealTime(2, 100000000) - RealTime(0, 500000000), 1, 600000000);
    EXPECT_FIELDS(RealTime(0, 500000000) - RealTime(1, 0), 0, -500000000);
    EXPECT_FIELDS(-RealTime(1, 500000000), -1, -500000000);
    EXPECT_FIELDS(-RealTime(0, -500000000), 0, 500000000);
    EXPECT_FIELDS(-RealTime(), 0, 0);
}

TEST(RealTime, ArithmeticSaturatesAtTheRange) {
    // Both values are already normalised, so the constructor leaves them as they are, and the
    // saturation seen below comes from the operators.
    const RealTime max(MAX, 999999999);
    const RealTime min(MIN, -999999999);
    EXPECT_FIELDS(max + RealTime(0, 1), MAX, 999999999);
    // The seconds alone add up to 4294967294, which does not fit in 32 signed bits, so a plain
    // 32-bit sum would overflow before any check on the result could help.
    EXPECT_FIELDS(max + max, MAX, 999999999);
    EXPECT_FIELDS(min + RealTime(0, -1), MIN, -999999999);
    EXPECT_FIELDS(min + min, MIN, -999999999);
    EXPECT_FIELDS(min - RealTime(1, 0), MIN, -999999999);
    EXPECT_FIELDS(max - min, MAX, 999999999);
    EXPECT_FIELDS(min - max, MIN, -999999999);
    // The most negative second has no 32-bit negation: it saturates to the largest time.
    EXPECT_FIELDS(-RealTime(MIN, 0), MAX, 999999999);
    EXPECT_FIELDS(-min, MAX, 999999999);
    // Negating the largest time is exact and does not reach the floor, because the negative side
    // extends one second further than the positive side.
    EXPECT_FIELDS(-max, -MAX, -999999999);
}

// Every way below the range ends at the same floor, and every way above it at the same ceiling.
TEST(RealTime, EveryOperationSaturatesAtTheSameEnds) {
    const RealTime max(MAX, 999999999);
    const RealTime min(MIN, -999999999);
    const struct {
        const char *what;
        // Holds a finished result: every operation runs while the table is being built, so the
        // trace in the loop covers the comparison only. An operation that trapped would stop the
        // test before any row was named.
        RealTime got;
        Fields want;
    } cases[] = {
        {"constructor below", RealTime(MIN, -1000000000), {MIN, -999999999}},
        {"fromSeconds below", RealTime::fromSeconds(-2147483649.0), {MIN, -999999999}},
        {"sum below", min + RealTime(0, -1), {MIN, -999999999}},
        {"difference below", RealTime(MIN, 0) - RealTime(1, 0), {MIN, -999999999}},
        {"division by zero below", RealTime(-1, 0) / 0, {MIN, -999999999}},
        {"frames below", RealTime::frame2RealTime(-1, 0), {MIN, -999999999}},
        {"constructor above", RealTime(MAX, 1000000000), {MAX, 999999999}},
        {"fromSeconds above", RealTime::fromSeconds(2147483649.0), {MAX, 999999999}},
        {"sum above", max + RealTime(0, 1), {MAX, 999999999}},
        {"negation above", -RealTime(MIN, 0), {MAX, 999999999}},
        {"division by zero above", RealTime(1, 0) / 0, {MAX, 999999999}},
        {"frames above", RealTime::frame2RealTime(1, 0), {MAX, 999999999}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FIELDS(c.got, c.want.sec, c.want.nsec);
    }
}

// The quotient is taken to the nanosecond, half a nanosecond is added and the rest is cut off
// toward zero. For 2 s / 3, 666666666.67 + 0.5 is cut to 666666667. For -1.5 s / 2, -750000000 +
// 0.5 = -749999999.5 is cut to -749999999.
TEST(RealTime, DivisionByInteger) {
    const struct {
        Fields t;
        int d;
        Fields out;
    } cases[] = {
        {{3, 0}, 2, {1, 500000000}},
        {{1, 0}, 3, {0, 333333333}},
        {{2, 0}, 3, {0, 666666667}},
        // The half is added whatever the sign, so negative results land nearer zero.
        {{-1, -500000000}, 2, {0, -749999999}},
        {{3, 0}, -2, {-1, -499999999}},
        {{7, 250000000}, 1, {7, 250000000}},
        {{MAX, 999999999}, MIN, {0, -999999999}},
        // MIN / -1 has no 32-bit quotient: it saturates instead of trapping.
        {{MIN, 0}, -1, {MAX, 999999999}},
        {{MIN, -999999999}, -1, {MAX, 999999999}},
        {{MIN, 0}, 1, {MIN, 0}},
        // Division by zero saturates toward the time's sign; zero stays zero.
        {{5, 0}, 0, {MAX, 999999999}},
        {{0, 1}, 0, {MAX, 999999999}},
        {{-5, 0}, 0, {MIN, -999999999}},
        {{0, 0}, 0, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.t.sec) + ", " + std::to_string(c.t.nsec) + " / " +
                     std::to_string(c.d));
        EXPECT_FIELDS(RealTime(c.t.sec, c.t.nsec) / c.d, c.out.sec, c.out.nsec);
    }
}

// Dividing one time by another gives a double. A zero divisor yields 0.0 whatever the dividend, so
// callers get neither an infinity nor a NaN from it.
TEST(RealTime, RatioOfTimes) {
    EXPECT_EQ(RealTime(1, 0) / RealTime(0, 0), 0.0);
    EXPECT_EQ(RealTime(0, 0) / RealTime(0, 0), 0.0);
    EXPECT_EQ(RealTime(3, 0) / RealTime(2, 0), 1.5);
    EXPECT_EQ(RealTime(-3, 0) / RealTime(0, 500000000), -6.0);
    // The widest ratio here, about -2.1e18, is beyond the 53 bits in which a double holds every
    // integer exactly, so the comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(RealTime(MIN, 0) / RealTime(0, 1), -2147483648e9);
}

TEST(RealTime, ComparisonsUseRawFieldsSecondsFirst) {
    const struct {
        Fields a, b;
        bool lt, gt, le, ge, eq;
    } cases[] = {
        {{5, 0}, {5, 1}, true, false, true, false, false},
        {{5, 1}, {5, 1}, false, false, true, true, true},
        {{-1, 0}, {0, -1}, true, false, true, false, false},
        {{0, -1}, {0, 0}, true, false, true, false, false},
        {{2, 0}, {1, 999999999}, false, true, false, true, false},
        // Raw fields, not values: (1, -500000000) is 0.5 s yet compares above (0, 600000000).
        {{1, -500000000}, {0, 600000000}, false, true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.a.sec) + "," + std::to_string(c.a.nsec) + " vs " +
                     std::to_string(c.b.sec) + "," + std::to_string(c.b.nsec));
        // The constructor would turn (1, -500000000) into (0, 500000000), which compares below (0,
        // 600000000) and reverses that row. Assigning the fields after default construction keeps
        // the pairs as written.
        RealTime a, b; // raw fields, not normalised
        a.sec = c.a.sec;
        a.nsec = c.a.nsec;
        b.sec = c.b.sec;
        b.nsec = c.b.nsec;
        EXPECT_EQ(a < b, c.lt);
        EXPECT_EQ(a > b, c.gt);
        EXPECT_EQ(a <= b, c.le);
        EXPECT_EQ(a >= b, c.ge);
        EXPECT_EQ(a == b, c.eq);
        EXPECT_EQ(a != b, !c.eq);
    }
}

TEST(RealTimeFrames, WorkedConversions) {
    EXPECT_FIELDS(RealTime::frame2RealTime(1, 44100), 0, 22675);
    EXPECT_FIELDS(RealTime::frame2RealTime(-1, 44100), 0, -22675);
    EXPECT_FIELDS(RealTime::frame2RealTime(44100, 44100), 1, 0);
    EXPECT_FIELDS(RealTime::frame2RealTime(66150, 44100), 1, 500000000);
    EXPECT_FIELDS(RealTime::frame2RealTime(0, 44100), 0, 0);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(0, 22675), 44100), 1);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(0, -22675), 44100), -1);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(0, 0), 44100), 0);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(1, 500000000), 48000), 72000);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(-1, -500000000), 48000), -72000);
}

TEST(RealTimeFrames, OutOfRangeInputsSaturate) {
    // A zero rate: no frames for any time, and an unbounded time for any nonzero frame.
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(5, 0), 0), 0);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(-5, 0), 0), 0);
    EXPECT_FIELDS(RealTime::frame2RealTime(0, 0), 0, 0);
    EXPECT_FIELDS(RealTime::frame2RealTime(5, 0), MAX, 999999999);
    EXPECT_FIELDS(RealTime::frame2RealTime(-5, 0), MIN, -999999999);
    // Frame counts past 32 bits saturate.
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(MAX, 999999999), 96000), MAX);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(MIN, -999999999), 96000), MIN);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(MAX, 999999999), 0xffffffffu), MAX);
    // About 2147483649 s at 4294967295 frames a second comes to slightly more than 2^63 frames, so
    // even a signed 64-bit count would overflow on the way to MIN.
    EXPECT_EQ(RealTime::realTime2Frame(RealTime(MIN, -999999999), 0xffffffffu), MIN);
    // The extreme frame counts survive the round trip at one frame per second.
    EXPECT_FIELDS(RealTime::frame2RealTime(MIN, 1), MIN, 0);
    EXPECT_FIELDS(RealTime::frame2RealTime(MAX, 1), MAX, 0);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime::frame2RealTime(MIN, 1), 1), MIN);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime::frame2RealTime(MAX, 1), 1), MAX);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime::frame2RealTime(MIN, 48000), 48000), MIN);
    EXPECT_EQ(RealTime::realTime2Frame(RealTime::frame2RealTime(MAX, 48000), 48000), MAX);
    // The exact answer is 499999999.88 ns, and the expected 499999999 shows that the conversion to
    // time cuts off the fraction and does not round it.
    EXPECT_FIELDS(RealTime::frame2RealTime(MAX, 0xffffffffu), 0, 499999999);
}

TEST(RealTimeFrames, HandSetFieldsWithMismatchedSignsConvertByTheirValue) {
    RealTime t; // 0.5 s held as (-1, 1500000000): never built by the constructor
    t.sec = -1;
    t.nsec = 1500000000;
    // The fields are simply added as a value: -1 s + 1.5 s = 0.5 s, which is 500 frames at 1000
    // Hz. Taking the sign from the seconds alone would go wrong here.
    EXPECT_EQ(RealTime::realTime2Frame(t, 1000), 500);
    t.sec = 1;
    t.nsec = -1500000000;
    EXPECT_EQ(RealTime::realTime2Frame(t, 1000), -500);
}

// Cutting off a time loses less than one nanosecond, which at 96000 Hz is under 0.0001 of a frame.
// That is far from the half frame needed to round to a neighbour, so each count must come back
// unchanged in both directions.
TEST(RealTimeFrames, RoundTripAtEveryCountUpToThreeMillion) {
    const uint32_t rates[] = {8000, 11025, 16000, 22050, 44100, 48000, 88200, 96000};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        // Counted rather than asserted per frame, so the loop stays tight under sanitizers.
        int32_t firstBad = -1;
        long bad = 0;
        for (int32_t n = 0; n <= 3000000; ++n) {
            const bool ok =
                RealTime::realTime2Frame(RealTime::frame2RealTime(n, rate), rate) == n &&
                RealTime::realTime2Frame(RealTime::frame2RealTime(-n, rate), rate) == -n;
            if (!ok) {
                // -1 means that no count has failed yet. Since n only rises, the first value
                // stored is the smallest failing count, the most useful one to start from.
                if (firstBad < 0) firstBad = n;
                ++bad;
            }
        }
        EXPECT_EQ(bad, 0) << "first failing count " << firstBad;
    }
}

} // namespace
