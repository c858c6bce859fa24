// Checks a copy of FFT.cpp that fft-contract-check.sh built for this machine's full instruction
// set (fused multiply-adds included) without any contraction option: the source alone must keep
// the bits. This file, the reference, is built with -ffp-contract=off. Exit status 0 when every
// variant the processor runs matches, 1 at the first difference.

#include "plugin-model/FFTVariants.h"

#include "fft_reference.h"

#include <cstdio>
#include <random>
#include <vector>

namespace FFTVariants = _MirlPlugin::Mirl::FFTVariants;

int main() {
    int checked = 0;
    for (int v = 0; v < FFTVariants::VariantCount; ++v) {
        const auto variant = FFTVariants::Variant(v);
        if (const char *why = FFTVariants::unsupportedReason(variant)) {
            std::printf("%s: skipped (%s)\n", FFTVariants::name(variant), why);
            continue;
        }
        for (unsigned n = 2; n <= 65536; n *= 2) {
            std::mt19937_64 rng(n);
            std::uniform_real_distribution<double> dist(-1.0, 1.0);
            std::vector<double> re(n), im(n), ro(n), io(n), wantRe, wantIm;
            for (unsigned i = 0; i < n; ++i) {
                re[i] = dist(rng);
                im[i] = dist(rng);
            }
            for (bool inverse : {false, true}) {
                for (bool withImag : {true, false}) {
                    fftReference::transform(inverse, re, withImag ? &im : nullptr, wantRe, wantIm);
                    FFTVariants::transform(variant, inverse, n, re.data(),
                                           withImag ? im.data() : nullptr, ro.data(), io.data());
                    const long r = fftReference::firstBitDifference(ro.data(), wantRe.data(), n);
                    const long i = fftReference::firstBitDifference(io.data(), wantIm.data(), n);
                    if (r >= 0 || i >= 0) {
                        std::printf("%s: n %u %s%s: first differing bits at %s[%ld]\n",
                                    FFTVariants::name(variant), n, inverse ? "inverse" : "forward",
                                    withImag ? "" : ", null imagIn", r >= 0 ? "real" : "imag",
                                    r >= 0 ? r : i);
                        return 1;
                    }
                    ++checked;
                }
            }
        }
        std::printf("%s: same bits as the recurrence\n", FFTVariants::name(variant));
    }
    return checked ? 0 : 1;
}
