#ifndef MIRL_PLUGIN_MODEL_FFT_VARIANTS_H
#define MIRL_PLUGIN_MODEL_FFT_VARIANTS_H

// Internal (not installed): the FFT's instruction-set variants, for tests and benchmarks that
// must run each one the processor supports. FFT::forward and FFT::inverse pick the widest.

namespace _MirlPlugin {
namespace Mirl {
namespace FFTVariants {

// Vector width in doubles: 2 (the baseline of every target), 4 (AVX2) or 8 (AVX-512F). All
// give the same bits; none uses fused multiply-adds.
enum Variant { Baseline, Avx2, Avx512, VariantCount };

const char *name(Variant variant);

// Null when this build and processor can run the variant, else a one-line reason.
const char *unsupportedReason(Variant variant);

// The widest variant this processor runs, as FFT::forward and FFT::inverse use.
Variant widest();

// FFT::forward (inverse false) or FFT::inverse with the given variant. An unsupported variant
// leaves the outputs untouched, like any other refused call.
void transform(Variant variant, bool inverse, unsigned int n, const double *realIn,
               const double *imagIn, double *realOut, double *imagOut);

} // namespace FFTVariants
} // namespace Mirl
} // namespace _MirlPlugin

#endif
