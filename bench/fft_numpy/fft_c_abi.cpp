// A C entry point to FFT::forward for bench/fft_numpy_bench.py, which loads this library with
// ctypes and times it against numpy.fft on the same batch. One call runs the whole batch, so
// the interpreter's cost per call is paid once per batch, as numpy pays it once per array.

#include "plugin-model/FFT.h"

#include <cstddef>

extern "C" {

// rows transforms of n points each, row r at offset r * n of every array (split real and
// imaginary parts, as FFT::forward takes them).
__attribute__((visibility("default"))) void
mirl_bench_fft_forward_rows(unsigned int n, size_t rows, const double *re, const double *im,
                            double *outRe, double *outIm) {
    for (size_t r = 0; r < rows; ++r) {
        const size_t at = r * size_t(n);
        _MirlPlugin::Mirl::FFT::forward(n, re + at, im + at, outRe + at, outIm + at);
    }
}
}
