// Spectral shape: seven descriptions of each block's magnitude spectrum, all from one pass.
//
//   "centroid"  Hz, the magnitude-weighted mean frequency (the spectrum's centre of mass)
//   "spread"    Hz, the magnitude-weighted standard deviation about the centroid
//   "rolloff"   Hz, the lowest bin frequency below which 85% of the energy lies
//   "flatness"  0..1, geometric over arithmetic mean of the magnitudes: near 0 for a tone,
//               about 0.85 for white noise (1 only for a perfectly flat spectrum)
//   "flux"      the Euclidean distance between this block's magnitudes and the previous
//               block's (silence before the first), in the unit of "spectrum"
//   "rms"       dBFS, the Hann-weighted root mean square of the block from its spectrum
//               (Parseval, scaled by the window's own mean square), 20 log10: a full-scale square
//               wave reads 0, a full-scale sine -3.01. The window weighs the block's middle, so
//               a sound that starts or stops within the block reads up to about 25 dB off the
//               plain level: that is "block-rms"
//   "spectrum"  the magnitude of every bin from 0 Hz to the Nyquist frequency, scaled so that
//               a full-scale sine centred on a bin reads 1.0 there
//   "block-rms" dBFS, the plain root mean square of the block's samples, each weighed alike:
//               the block is brought back from its spectrum by the inverse transform and the
//               window divided out (Bluestein's algorithm for a block that is not a power of
//               two). The samples where the window is below 1e-4, 0.6% of the block at its two
//               ends, cannot be recovered from a single-precision spectrum and are left out
// Definitions as in G. Peeters, "A large set of audio features for sound description
// (similarity and classification) in the CUIDADO project" (IRCAM, 2004).
//
// Input: one channel of Hann-windowed spectra, as the SDK's hosts make them (the scaling of
// "spectrum" and both levels assume that window). On silence, where shape has no meaning:
// centroid, spread, rolloff and flatness 0, both levels -120 dBFS, spectrum 0; flux as usual.
// Non-finite bins count as 0.
//
// What it shows of the SDK: frequency-domain input, many outputs from one computation, known
// extents, and bin names (each bin's frequency) on an output whose bin count follows the block
// size.

#include "examples/SpectralShape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"
#include "plugin-model/FFT.h"

using namespace _MirlPlugin::Mirl;

namespace {

// "block-rms" came after the others and is last, so that their numbers stay.
enum OutputIndex { Centroid, Spread, Rolloff, Flatness, Flux, Rms, Spectrum, BlockRms };

const double pi = 3.14159265358979323846;

bool powerOfTwo(unsigned int n) { return n >= 2 && (n & (n - 1)) == 0; }

// Used until initialise fixes the block size.
constexpr unsigned int defaultBlockSize = 2048;

} // namespace

SpectralShape::SpectralShape(float inputSampleRate) : Plugin(inputSampleRate) {}

std::string SpectralShape::getDescription() const {
    return "Centroid, spread, 85% rolloff, flatness, flux, levels and magnitude spectrum of each "
           "block";
}

bool SpectralShape::initialise(unsigned int channels, unsigned int stepSize,
                               unsigned int blockSize) {
    // Any even block: the scaling below needs bin n/2 to be the Nyquist frequency's.
    if (channels != 1 || stepSize < 1 || blockSize < 4 || blockSize % 2 != 0) return false;
    if (!(m_inputSampleRate > 0.0f) || !std::isfinite(m_inputSampleRate)) return false;
    m_blockSize = blockSize;
    m_magnitude.assign(blockSize / 2 + 1, 0.0);

    const unsigned int n = blockSize;
    m_kept.clear();
    m_inverseWindow.clear();
    for (unsigned int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * pi * i / n);
        if (w < minWindow) continue;
        m_kept.push_back(i);
        m_inverseWindow.push_back(1.0 / w);
    }
    m_chirpSize = 0;
    if (!powerOfTwo(n)) {
        // Bluestein: kn = (k^2 + n^2 - (n - k)^2) / 2 turns the transform into a convolution
        // with the chirp e^(i pi j^2 / n), done by transforms of a power of two >= 2n - 1.
        m_chirpSize = 2;
        while (m_chirpSize < 2 * n - 1) m_chirpSize *= 2;
        m_chirpRe.assign(n, 0.0);
        m_chirpIm.assign(n, 0.0);
        for (unsigned int j = 0; j < n; ++j) {
            // j^2 mod 2n keeps the angle exact for large j.
            const double a = pi * double((static_cast<unsigned long long>(j) * j) % (2ULL * n)) / n;
            m_chirpRe[j] = std::cos(a);
            m_chirpIm[j] = std::sin(a);
        }
        std::vector<double> re(m_chirpSize, 0.0), im(m_chirpSize, 0.0);
        for (unsigned int j = 0; j < n; ++j) {
            re[j] = m_chirpRe[j], im[j] = -m_chirpIm[j];
            if (j > 0) re[m_chirpSize - j] = m_chirpRe[j], im[m_chirpSize - j] = -m_chirpIm[j];
        }
        m_kernelRe.assign(m_chirpSize, 0.0);
        m_kernelIm.assign(m_chirpSize, 0.0);
        FFT::forward(m_chirpSize, re.data(), im.data(), m_kernelRe.data(), m_kernelIm.data());
    }
    const unsigned int work = m_chirpSize ? m_chirpSize : n;
    m_re.assign(work, 0.0);
    m_im.assign(work, 0.0);
    m_outRe.assign(work, 0.0);
    m_outIm.assign(work, 0.0);
    reset();
    return true;
}

// The mean square of the block's samples from its spectrum: the windowed block by the inverse
// transform, then each kept sample divided by its window.
double SpectralShape::blockMeanSquare(const float *in) {
    const unsigned int n = m_blockSize, half = n / 2;
    auto bin = [&](unsigned int k, double &re, double &im) {
        re = std::isfinite(in[2 * k]) ? in[2 * k] : 0.0;
        im = std::isfinite(in[2 * k + 1]) ? in[2 * k + 1] : 0.0;
    };
    // The full spectrum of a real block: X(n - k) is the conjugate of X(k).
    std::fill(m_re.begin(), m_re.end(), 0.0);
    std::fill(m_im.begin(), m_im.end(), 0.0);
    for (unsigned int k = 0; k <= half; ++k) {
        double re, im;
        bin(k, re, im);
        m_re[k] = re, m_im[k] = im;
        if (k > 0 && k < n - k) m_re[n - k] = re, m_im[n - k] = -im;
    }
    const double *y = m_outRe.data();
    if (m_chirpSize == 0) {
        FFT::inverse(n, m_re.data(), m_im.data(), m_outRe.data(), m_outIm.data());
    } else {
        // a(k) = X(k) c(k); y(j) = c(j) (a * conj c)(j) / n with c(j) = e^(i pi j^2 / n).
        for (unsigned int k = 0; k < n; ++k) {
            const double re = m_re[k], im = m_im[k];
            m_re[k] = re * m_chirpRe[k] - im * m_chirpIm[k];
            m_im[k] = re * m_chirpIm[k] + im * m_chirpRe[k];
        }
        FFT::forward(m_chirpSize, m_re.data(), m_im.data(), m_outRe.data(), m_outIm.data());
        for (unsigned int k = 0; k < m_chirpSize; ++k) {
            const double re = m_outRe[k], im = m_outIm[k];
            m_re[k] = re * m_kernelRe[k] - im * m_kernelIm[k];
            m_im[k] = re * m_kernelIm[k] + im * m_kernelRe[k];
        }
        FFT::inverse(m_chirpSize, m_re.data(), m_im.data(), m_outRe.data(), m_outIm.data());
        for (unsigned int j = 0; j < n; ++j) {
            m_outRe[j] = (m_outRe[j] * m_chirpRe[j] - m_outIm[j] * m_chirpIm[j]) / n;
        }
    }
    double sum = 0.0;
    for (size_t i = 0; i < m_kept.size(); ++i) {
        const double x = y[m_kept[i]] * m_inverseWindow[i];
        sum += x * x;
    }
    return m_kept.empty() ? 0.0 : sum / double(m_kept.size());
}

void SpectralShape::reset() { m_previous.assign(m_magnitude.size(), 0.0); }

Plugin::OutputList SpectralShape::getOutputDescriptors() const {
    const float nyquist = m_inputSampleRate / 2.0f;
    OutputList list;
    OutputDescriptor d;
    d.hasFixedBinCount = true;
    d.binCount = 1;
    d.hasKnownExtents = true;
    d.minValue = 0.0f;
    d.maxValue = nyquist;
    d.unit = "Hz";

    d.identifier = "centroid";
    d.name = "Spectral centroid";
    d.description = "Magnitude-weighted mean frequency";
    list.push_back(d);

    d.identifier = "spread";
    d.name = "Spectral spread";
    d.description = "Magnitude-weighted standard deviation of frequency about the centroid";
    list.push_back(d);

    d.identifier = "rolloff";
    d.name = "Spectral rolloff";
    d.description = "Frequency below which 85% of the energy lies";
    list.push_back(d);

    d.identifier = "flatness";
    d.name = "Spectral flatness";
    d.description = "Geometric over arithmetic mean of the magnitudes: 0 tonal, 1 flat";
    d.unit = "";
    d.maxValue = 1.0f;
    list.push_back(d);

    d.hasKnownExtents = false;
    d.maxValue = 0.0f;
    d.identifier = "flux";
    d.name = "Spectral flux";
    d.description = "Distance between successive magnitude spectra";
    list.push_back(d);

    d.identifier = "rms";
    d.name = "RMS level (Hann-weighted)";
    d.description = "Root mean square level of the Hann-windowed block, which weighs its middle "
                    "(full-scale square wave 0 dBFS); block-rms weighs every sample alike";
    d.unit = "dBFS";
    list.push_back(d);
    OutputDescriptor blockRms = d;
    blockRms.identifier = "block-rms";
    blockRms.name = "Block RMS level";
    blockRms.description = "Root mean square level of the block's samples, each weighed alike "
                           "(full-scale square wave 0 dBFS)";

    const unsigned int block = m_blockSize ? m_blockSize : defaultBlockSize;
    d.identifier = "spectrum";
    d.name = "Magnitude spectrum";
    d.description = "Magnitude of each bin, a full-scale sine reading 1";
    d.unit = "";
    d.binCount = block / 2 + 1;
    char name[32];
    for (unsigned int k = 0; k <= block / 2; ++k) {
        std::snprintf(name, sizeof name, "%.1f Hz", k * double(m_inputSampleRate) / block);
        d.binNames.push_back(name);
    }
    list.push_back(d);
    list.push_back(blockRms);
    return list;
}

Plugin::FeatureSet SpectralShape::process(const float *const *inputBuffers, RealTime) {
    FeatureSet features;
    if (m_blockSize == 0) return features;
    const unsigned int bins = m_blockSize / 2 + 1;
    const double binHz = double(m_inputSampleRate) / m_blockSize;
    // A sine of amplitude A on a bin gives |X| = A n / 4 through a Hann window of n points.
    const double scale = 4.0 / m_blockSize;
    const float *in = inputBuffers[0];

    double sumM = 0.0, sumFM = 0.0, sumLog = 0.0, energy = 0.0, flux = 0.0;
    for (unsigned int k = 0; k < bins; ++k) {
        const double re = std::isfinite(in[2 * k]) ? in[2 * k] : 0.0;
        const double im = std::isfinite(in[2 * k + 1]) ? in[2 * k + 1] : 0.0;
        const double m = std::sqrt(re * re + im * im) * scale;
        m_magnitude[k] = m;
        sumM += m;
        sumFM += k * binHz * m;
        // Bins 0 and n/2 stand for one point of the full spectrum, the others for two.
        energy += (k == 0 || k == bins - 1 ? 1.0 : 2.0) * m * m;
        sumLog += std::log(std::max(m, 1e-30));
        const double d = m - m_previous[k];
        flux += d * d;
    }

    double centroid = 0.0, spread = 0.0, rolloff = 0.0, flatness = 0.0, rms = floorDb;
    // Magnitudes this small are rounding noise: a -300 dBFS signal has no shape to speak of.
    if (sumM > 1e-15 && std::isfinite(sumM) && std::isfinite(energy)) {
        centroid = sumFM / sumM;
        double sumD = 0.0;
        for (unsigned int k = 0; k < bins; ++k) {
            const double d = k * binHz - centroid;
            sumD += d * d * m_magnitude[k];
        }
        spread = std::sqrt(sumD / sumM);
        double below = 0.0;
        for (unsigned int k = 0; k < bins; ++k) {
            below += (k == 0 || k == bins - 1 ? 1.0 : 2.0) * m_magnitude[k] * m_magnitude[k];
            if (below >= rolloffFraction * energy) {
                rolloff = k * binHz;
                break;
            }
        }
        flatness = std::exp(sumLog / bins) / (sumM / bins);
        // Parseval over the full spectrum gives the windowed block's sum of squares, with this
        // scaling energy n / 16; the Hann window's own sum of squares, 3n / 8, divides it out.
        const double meanSquare = energy / 6.0;
        if (meanSquare > 0.0) rms = std::max(floorDb, 10.0 * std::log10(meanSquare));
    }
    const double nyquist = m_inputSampleRate / 2.0;

    auto add = [&](int output, double value) {
        Feature f;
        f.values.push_back(static_cast<float>(value));
        features[output].push_back(f);
    };
    add(Centroid, std::min(centroid, nyquist));
    add(Spread, std::min(spread, nyquist));
    add(Rolloff, rolloff);
    add(Flatness, std::min(std::max(flatness, 0.0), 1.0));
    add(Flux, std::isfinite(flux) ? std::sqrt(flux) : 0.0);
    add(Rms, rms);
    Feature f;
    f.values.assign(m_magnitude.begin(), m_magnitude.end());
    features[Spectrum].push_back(f);
    double blockRms = floorDb;
    if (rms > floorDb) {
        const double meanSquare = blockMeanSquare(in);
        if (meanSquare > 0.0 && std::isfinite(meanSquare)) {
            blockRms = std::max(floorDb, 10.0 * std::log10(meanSquare));
        }
    }
    add(BlockRms, blockRms);
    std::swap(m_previous, m_magnitude);
    return features;
}

const MirlPluginDescriptor *spectralShapeDescriptor() {
    static PluginAdapter<SpectralShape> adapter;
    return adapter.getDescriptor();
}
