#ifndef MIRL_PLUGIN_MODEL_FFT_H
#define MIRL_PLUGIN_MODEL_FFT_H

namespace _MirlPlugin {
namespace Mirl {

// Complex discrete Fourier transform of n points, n a power of two of at least 2, in double
// precision. forward is unscaled with the e^(-2 pi i jk/n) kernel; inverse scales by 1/n, so
// inverse(forward(x)) returns x. imagIn may be null (all zero); the outputs must not overlap the
// inputs; they need only be aligned for double, but from a few thousand points arrays that start on
// a 64-byte boundary take up to a third less time (a large std::vector's start 16 bytes past one).
// Other sizes or a null required array leave the outputs untouched. No state is kept that changes a
// result: the first call at a size and direction computes that size's twiddles once per process
// into a table that later calls read (at most n / 8 + 16 Ki + 32 doubles per direction for the
// largest n used, kept until the library is unloaded); that call allocates, and throws
// std::bad_alloc if the memory is not there, every later one allocates nothing. Calls on distinct
// arrays may run on any threads at once, first calls included. The widest vector instructions the
// processor has are used, chosen once per process, with the same bits whatever they are.
class FFT {
public:
    FFT() = delete;

    static void forward(unsigned int n, const double *realIn, const double *imagIn, double *realOut,
                        double *imagOut);
    static void inverse(unsigned int n, const double *realIn, const double *imagIn, double *realOut,
                        double *imagOut);
};

} // namespace Mirl
} // namespace _MirlPlugin

#endif
