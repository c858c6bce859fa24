#ifndef MIRL_PLUGIN_MODEL_REALTIME_H
#define MIRL_PLUGIN_MODEL_REALTIME_H

#include <cstdint>
#include <iosfwd>
#include <string>

namespace _MirlPlugin {
namespace Mirl {

// A time held exactly as whole seconds plus nanoseconds. Floating point is used only inside the
// conversions. Built by the normalising constructor, nsec lies strictly within +-1e9 and, apart
// from one carry case, has the sign of sec. Arithmetic saturates at the representable range
// rather than overflowing.
struct RealTime {
    int32_t sec;
    int32_t nsec;

    // constexpr so that zeroTime is constant-initialised, ready before any static constructor.
    constexpr RealTime() : sec(0), nsec(0) {}
    RealTime(int32_t s, int32_t n);

    static RealTime fromSeconds(double sec);
    static RealTime fromMilliseconds(int32_t msec);

    // The text forms show the time's true value, also when its fields have mixed signs.
    // Exact form with nine nanosecond digits and a sign column, for diagnostics.
    std::string toString() const;
    // Human-readable h:mm:ss.mmm form; fixedDp keeps three decimals for non-negative times.
    std::string toText(bool fixedDp = false) const;

    RealTime operator+(const RealTime &r) const;
    RealTime operator-(const RealTime &r) const;
    RealTime operator-() const;

    // Raw-field comparisons: seconds first, then nanoseconds. Exact for normalised times.
    bool operator<(const RealTime &r) const;
    bool operator>(const RealTime &r) const;
    bool operator<=(const RealTime &r) const;
    bool operator>=(const RealTime &r) const;
    bool operator==(const RealTime &r) const;
    bool operator!=(const RealTime &r) const;

    // Adds half a nanosecond and truncates toward zero: nearest for positive results, up to one
    // nanosecond nearer zero for negative ones. Dividing by zero saturates toward the time's own
    // sign; zero stays zero.
    RealTime operator/(int d) const;
    // Ratio of two times; 0.0 when the divisor is zero.
    double operator/(const RealTime &r) const;

    // Frame counts at sampleRate Hz, truncated toward zero; counts past 32 bits saturate. A zero
    // rate gives frame 0 for every time, and a saturated time for every nonzero frame.
    static int32_t realTime2Frame(const RealTime &time, uint32_t sampleRate);
    static RealTime frame2RealTime(int32_t frame, uint32_t sampleRate);

    static const RealTime zeroTime;
};

std::ostream &operator<<(std::ostream &out, const RealTime &rt);

} // namespace Mirl
} // namespace _MirlPlugin

#endif
