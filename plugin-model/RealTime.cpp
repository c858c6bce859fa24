#include "plugin-model/RealTime.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

namespace _MirlPlugin {
namespace Mirl {

namespace {

constexpr int64_t ONE_BILLION = 1000000000;
constexpr int64_t SEC_MAX = std::numeric_limits<int32_t>::max();
constexpr int64_t SEC_MIN = std::numeric_limits<int32_t>::min();
// Total nanoseconds of the largest and smallest representable times, (SEC_MAX, 999999999) and
// (SEC_MIN, -999999999); results beyond them saturate to them.
constexpr int64_t TOTAL_MAX = SEC_MAX * ONE_BILLION + (ONE_BILLION - 1);
constexpr int64_t TOTAL_MIN = SEC_MIN * ONE_BILLION - (ONE_BILLION - 1);

int64_t totalNanoseconds(const RealTime &t) { return int64_t(t.sec) * ONE_BILLION + t.nsec; }

// The normalising carry, worked in 64 bits so that no intermediate overflows. The nanosecond
// range is picked by the sign of the given seconds, which is what leaves mixed signs when a
// large nanosecond count of the other sign carries the seconds across zero. Inputs are at most
// a few times 2^32 in magnitude, so nothing here can overflow 64 bits.
RealTime normalised(int64_t s, int64_t n) {
    if (s == 0) {
        s += n / ONE_BILLION;
        n %= ONE_BILLION;
    } else if (s < 0) {
        if (n <= -ONE_BILLION) {
            s += n / ONE_BILLION;
            n %= ONE_BILLION;
        }
        if (n > 0) {
            const int64_t carry = (n + ONE_BILLION - 1) / ONE_BILLION;
            n -= carry * ONE_BILLION;
            s += carry;
        }
    } else {
        if (n >= ONE_BILLION) {
            s += n / ONE_BILLION;
            n %= ONE_BILLION;
        }
        if (n < 0) {
            const int64_t carry = (-n + ONE_BILLION - 1) / ONE_BILLION;
            n += carry * ONE_BILLION;
            s -= carry;
        }
    }
    RealTime t;
    if (s >= SEC_MIN && s <= SEC_MAX) {
        t.sec = int32_t(s);
        t.nsec = int32_t(n);
        return t;
    }
    // Seconds past 32 bits: saturate on the true value, then hold it with fields of one sign.
    int64_t total = s * ONE_BILLION + n;
    if (total > TOTAL_MAX) total = TOTAL_MAX;
    if (total < TOTAL_MIN) total = TOTAL_MIN;
    t.sec = int32_t(total / ONE_BILLION);
    t.nsec = int32_t(total % ONE_BILLION);
    return t;
}

RealTime saturatedFor(int64_t sign) {
    RealTime t;
    if (sign > 0) {
        t.sec = int32_t(SEC_MAX);
        t.nsec = int32_t(ONE_BILLION - 1);
    } else if (sign < 0) {
        t.sec = int32_t(SEC_MIN);
        t.nsec = int32_t(-(ONE_BILLION - 1));
    }
    return t;
}

// A time's sign and magnitude, taken from its true value rather than from the raw fields, so
// that the text forms of a mixed-sign time such as (1, -500000000) show 0.5 s.
struct Magnitude {
    bool negative;
    uint64_t sec;
    uint64_t nsec;
};

Magnitude magnitudeOf(const RealTime &t) {
    const int64_t total = totalNanoseconds(t);
    const uint64_t mag = total < 0 ? uint64_t(-total) : uint64_t(total);
    return Magnitude{total < 0, mag / uint64_t(ONE_BILLION), mag % uint64_t(ONE_BILLION)};
}

std::string magnitudeText(uint64_t s, uint64_t nsec, bool fixedDp) {
    std::string out;
    if (s >= 3600) {
        out += std::to_string(s / 3600);
        out += ':';
    }
    if (s >= 60) {
        const uint64_t m = (s % 3600) / 60;
        if (s >= 3600 && m < 10) out += '0';
        out += std::to_string(m);
        out += ':';
    }
    if (s >= 10) out += char('0' + (s % 60) / 10);
    out += char('0' + s % 10);

    // Whole milliseconds: finer digits are dropped, never rounded up into the next second.
    const uint64_t ms = nsec / 1000000;
    if (ms == 0) {
        if (fixedDp) out += ".000";
        return out;
    }
    out += '.';
    out += char('0' + nsec / 100000000);
    const uint64_t r = ms % 100;
    if (r == 0) {
        if (fixedDp) out += "00";
        return out;
    }
    out += char('0' + r / 10);
    if (r % 10 != 0) {
        out += char('0' + r % 10);
    } else if (fixedDp) {
        out += '0';
    }
    return out;
}

} // namespace

// Constant-initialised (constexpr default constructor), so it is valid before any dynamic
// initialisation in the library runs.
const RealTime RealTime::zeroTime;

RealTime::RealTime(int32_t s, int32_t n) : sec(0), nsec(0) { *this = normalised(s, n); }

RealTime RealTime::fromSeconds(double x) {
    if (std::isnan(x) || std::isinf(x)) {
        std::cerr << "ERROR: NaN/Inf passed to Mirl::RealTime::fromSeconds" << std::endl;
        return zeroTime;
    }
    // Worked on the magnitude, so that negative inputs mirror positive ones, and signed only in
    // the carry, which saturates: the most negative second, whose magnitude has no positive
    // 32-bit time, then comes out exact instead of a nanosecond off.
    const bool negative = x < 0;
    const double m = negative ? -x : x;
    // From 2^31 + 1 s on, a magnitude is past both ends of the range; kept out of the integer
    // conversion below, which it would overflow.
    if (m >= double(SEC_MAX) + 2.0) return saturatedFor(negative ? -1 : 1);
    const int64_t s = int64_t(m);
    // m >= 0, so adding a half and truncating rounds halves up, as intended.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const int64_t n = int64_t((m - double(s)) * 1000000000.0 + 0.5);
    return negative ? normalised(-s, -n) : normalised(s, n);
}

RealTime RealTime::fromMilliseconds(int32_t msec) {
    return normalised(msec / 1000, int64_t(msec % 1000) * 1000000);
}

RealTime RealTime::operator+(const RealTime &r) const {
    return normalised(int64_t(sec) + r.sec, int64_t(nsec) + r.nsec);
}

RealTime RealTime::operator-(const RealTime &r) const {
    return normalised(int64_t(sec) - r.sec, int64_t(nsec) - r.nsec);
}

// -(INT32_MIN s) has no 32-bit form; it saturates to the largest time.
RealTime RealTime::operator-() const { return normalised(-int64_t(sec), -int64_t(nsec)); }

bool RealTime::operator<(const RealTime &r) const {
    if (sec == r.sec) return nsec < r.nsec;
    return sec < r.sec;
}

bool RealTime::operator>(const RealTime &r) const {
    if (sec == r.sec) return nsec > r.nsec;
    return sec > r.sec;
}

bool RealTime::operator<=(const RealTime &r) const {
    if (sec == r.sec) return nsec <= r.nsec;
    return sec <= r.sec;
}

bool RealTime::operator>=(const RealTime &r) const {
    if (sec == r.sec) return nsec >= r.nsec;
    return sec >= r.sec;
}

bool RealTime::operator==(const RealTime &r) const { return sec == r.sec && nsec == r.nsec; }

bool RealTime::operator!=(const RealTime &r) const { return !(*this == r); }

RealTime RealTime::operator/(int d) const {
    // Division by zero saturates toward the time's own sign (zero stays zero), as x/0 tends to
    // +-infinity.
    if (d == 0) return saturatedFor(totalNanoseconds(*this));
    // 64-bit, so that INT32_MIN / -1 has a quotient; the constructor then saturates it.
    const int64_t q = int64_t(sec) / d;
    const int64_t r = int64_t(sec) % d;
    // The half is added whatever the sign, so a negative result lands up to a nanosecond
    // nearer zero; hosts' stored times depend on this exact rounding.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const int64_t n = int64_t((double(r) * 1000000000.0 + nsec) / d + 0.5);
    return normalised(q, n);
}

double RealTime::operator/(const RealTime &r) const {
    const double divisor = double(r.sec) * 1000000000.0 + r.nsec;
    if (divisor == 0.0) return 0.0;
    return (double(sec) * 1000000000.0 + nsec) / divisor;
}

int32_t RealTime::realTime2Frame(const RealTime &time, uint32_t sampleRate) {
    // A negative time is converted through its magnitude, which for every normalised time has
    // the same fields as its negation. Working on the magnitude instead of recursing on the
    // negation means the most negative second needs no saturating negation, and a time whose
    // negation would still be negative (fields set by hand) cannot recurse without end.
    const Magnitude m = magnitudeOf(time);
    // The added nanosecond makes frame2RealTime and back return the frame it started from.
    const double f = (double(m.nsec + 1) / 1000000000.0 + double(m.sec)) * double(sampleRate);
    // Counts beyond 32 bits saturate to the nearest representable count.
    if (m.negative) {
        if (f >= 2147483649.0) return std::numeric_limits<int32_t>::min();
        return int32_t(-int64_t(f));
    }
    if (f >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    return int32_t(f);
}

RealTime RealTime::frame2RealTime(int32_t frame, uint32_t sampleRate) {
    // A zero rate makes every nonzero frame infinitely far: saturate toward its sign.
    if (sampleRate == 0) return saturatedFor(frame);
    // Work on the magnitude in 64 bits so that -INT32_MIN needs no 32-bit negation.
    const int64_t mag = frame < 0 ? -int64_t(frame) : int64_t(frame);
    const int64_t s = mag / sampleRate;
    const int64_t r = mag - s * sampleRate;
    const int64_t n = int64_t((double(r) * 1000000.0 / double(sampleRate)) * 1000.0);
    if (frame < 0) return normalised(-s, -n);
    return normalised(s, n);
}

std::ostream &operator<<(std::ostream &out, const RealTime &rt) {
    const Magnitude m = magnitudeOf(rt);
    out << (m.negative ? "-" : " ") << m.sec << ".";
    if (m.nsec == 0) {
        out << "00000000";
    } else {
        for (uint64_t n = m.nsec; n < 100000000; n *= 10) out << "0";
    }
    out << m.nsec << "R";
    return out;
}

std::string RealTime::toString() const {
    std::ostringstream out;
    out << *this;
    std::string s = out.str();
    s.pop_back(); // the "R" that ends the stream form
    return s;
}

std::string RealTime::toText(bool fixedDp) const {
    const Magnitude m = magnitudeOf(*this);
    // A negative time never keeps fixed decimals.
    if (m.negative) return "-" + magnitudeText(m.sec, m.nsec, false);
    return magnitudeText(m.sec, m.nsec, fixedDp);
}

} // namespace Mirl
} // namespace _MirlPlugin
