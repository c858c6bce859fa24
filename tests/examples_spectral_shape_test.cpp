// The spectral-shape example on generated signals with known answers, fed Hann-windowed spectra
// as the SDK's hosts make them.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples/SpectralShape.h"
#include "plugin-model/FFT.h"

using _MirlPlugin::Mirl::FFT;

namespace {

const double pi = 3.14159265358979323846;
enum { Centroid, Spread, Rolloff, Flatness, Flux, Rms, Spectrum, BlockRms, OutputCount };

// Per output, one vector of values per block.
using Result = std::vector<std::vector<std::vector<float>>>;

Result run(const std::vector<float> &signal, float rate, unsigned int block = 2048,
           unsigned int step = 1024) {
    SpectralShape plugin(rate);
    EXPECT_TRUE(plugin.initialise(1, step, block));
    std::vector<double> window(block), re(block), outRe(block), outIm(block);
    for (unsigned int i = 0; i < block; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * pi * i / block);
    std::vector<float> bins(block + 2);
    const float *pointer = bins.data();
    Result r(OutputCount);
    for (size_t start = 0; start + block <= signal.size(); start += step) {
        for (unsigned int i = 0; i < block; ++i) re[i] = signal[start + i] * window[i];
        if ((block & (block - 1)) == 0) {
            FFT::forward(block, re.data(), nullptr, outRe.data(), outIm.data());
        } else {
            // Other sizes, as a host with a general transform makes them: a direct DFT.
            for (unsigned int k = 0; k <= block / 2; ++k) {
                double sr = 0.0, si = 0.0;
                for (unsigned int i = 0; i < block; ++i) {
                    const double a = -2 * pi * double((size_t(k) * i) % block) / block;
                    sr += re[i] * std::cos(a);
                    si += re[i] * std::sin(a);
                }
                outRe[k] = sr, outIm[k] = si;
            }
        }
        for (unsigned int k = 0; k <= block / 2; ++k) {
            bins[2 * k] = static_cast<float>(outRe[k]);
            bins[2 * k + 1] = static_cast<float>(outIm[k]);
        }
        auto fs = plugin.process(&pointer, SpectralShape::RealTime::zeroTime);
        for (int o = 0; o < OutputCount; ++o) {
            EXPECT_EQ(fs[o].size(), 1u);
            r[o].push_back(fs[o].at(0).values);
        }
    }
    return r;
}

std::vector<float> sine(double hz, double amplitude, float rate, double seconds = 1.0) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t n = 0; n < out.size(); ++n) {
        out[n] = static_cast<float>(amplitude * std::sin(2 * pi * hz * n / rate + 0.3));
    }
    return out;
}

std::vector<float> whiteNoise(size_t frames, unsigned int seed = 7) {
    std::mt19937 random(seed);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<float> out(frames);
    for (float &v : out) v = gauss(random);
    return out;
}

// White noise with nothing above cutoffHz: zeroed bins of one long transform.
std::vector<float> lowPassedNoise(double cutoffHz, float rate) {
    const unsigned int n = 1u << 17;
    const std::vector<float> noise = whiteNoise(n, 11);
    std::vector<double> re(noise.begin(), noise.end()), fRe(n), fIm(n), out(n), outIm(n);
    FFT::forward(n, re.data(), nullptr, fRe.data(), fIm.data());
    for (unsigned int k = 0; k < n; ++k) {
        const double hz = std::min(k, n - k) * double(rate) / n;
        if (hz > cutoffHz) fRe[k] = fIm[k] = 0.0;
    }
    FFT::inverse(n, fRe.data(), fIm.data(), out.data(), outIm.data());
    return std::vector<float>(out.begin(), out.end());
}

double median(const std::vector<std::vector<float>> &values) {
    std::vector<float> v;
    for (const auto &x : values) v.push_back(x.at(0));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(ExamplesSpectralShape, CentroidOfASineIsItsFrequency) {
    for (float rate : {44100.0f, 48000.0f}) {
        for (double hz : {110.0, 440.0, 1000.0, 4321.0, 12000.0, 19000.0}) {
            SCOPED_TRACE(std::to_string(hz) + " Hz at " + std::to_string(int(rate)) + " Hz");
            const Result r = run(sine(hz, 0.5, rate), rate);
            for (const auto &c : r[Centroid]) EXPECT_NEAR(c.at(0), hz, rate / 2048);
            // A pure tone has no flatness to speak of.
            for (const auto &f : r[Flatness]) EXPECT_LT(f.at(0), 0.05);
        }
    }
}

TEST(ExamplesSpectralShape, WhiteNoiseIsFlat) {
    const Result r = run(whiteNoise(48000), 48000);
    for (const auto &f : r[Flatness]) EXPECT_GT(f.at(0), 0.8);
    // Flat from 0 to 24 kHz: centre 12 kHz, spread 24 / sqrt(12) kHz.
    EXPECT_NEAR(median(r[Centroid]), 12000, 300);
    EXPECT_NEAR(median(r[Spread]), 24000 / std::sqrt(12.0), 300);
}

// Noise flat up to a cutoff has 85% of its energy below 0.85 of the cutoff. One block's
// periodogram scatters by a few bins, in a band of 40 bins by more than 5%: the median of the
// blocks is what a user reads.
TEST(ExamplesSpectralShape, RolloffOfLowPassedNoise) {
    for (double cutoff : {1000.0, 4000.0, 10000.0, 16000.0}) {
        SCOPED_TRACE(std::to_string(cutoff) + " Hz");
        const Result r = run(lowPassedNoise(cutoff, 44100), 44100);
        EXPECT_NEAR(median(r[Rolloff]), 0.85 * cutoff, 0.05 * 0.85 * cutoff);
    }
}

TEST(ExamplesSpectralShape, LevelAndSpectrumScale) {
    const float rate = 48000;
    const double binHz = rate / 2048;
    const struct {
        double amplitude, rmsDb;
    } cases[] = {{1.0, -3.01}, {0.1, -23.01}, {0.001, -63.01}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.amplitude);
        // On bin 100 exactly, so that the peak bin holds the whole amplitude.
        const Result r = run(sine(100 * binHz, c.amplitude, rate), rate);
        for (const auto &v : r[Rms]) EXPECT_NEAR(v.at(0), c.rmsDb, 0.02);
        for (const auto &v : r[BlockRms]) EXPECT_NEAR(v.at(0), c.rmsDb, 0.02);
        for (const auto &s : r[Spectrum]) {
            ASSERT_EQ(s.size(), 1025u);
            EXPECT_NEAR(s[100], c.amplitude, 1e-3 * c.amplitude);
            EXPECT_NEAR(s[101], c.amplitude / 2, 1e-3 * c.amplitude); // the Hann main lobe
        }
    }
}

// "block-rms" is the plain level of the block's samples wherever the sound sits in the block;
// "rms" weighs the middle. Blocks of a power of two and others (Bluestein), and a burst at
// either end, in the middle, or across the block.
TEST(ExamplesSpectralShape, BlockRmsIsThePlainLevel) {
    const struct {
        const char *name;
        unsigned int block;
        double from, to; // the burst, as fractions of the block
    } cases[] = {
        {"whole block, 2048", 2048, 0.0, 1.0},   {"first 5%, 2048", 2048, 0.0, 0.05},
        {"last 5%, 2048", 2048, 0.95, 1.0},      {"middle 10%, 2048", 2048, 0.45, 0.55},
        {"last 5%, 1000", 1000, 0.95, 1.0},      {"first 20%, 1536", 1536, 0.0, 0.2},
        {"whole block, 16384", 16384, 0.0, 1.0}, {"last 2%, 16384", 16384, 0.98, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned int n = c.block;
        std::vector<float> signal(n);
        const std::vector<float> noise = whiteNoise(n, 3);
        double sum = 0.0;
        for (unsigned int i = 0; i < n; ++i) {
            if (i >= c.from * n && i < c.to * n) signal[i] = noise[i] * 3.0f;
            const double w = 0.5 - 0.5 * std::cos(2 * pi * i / n);
            if (w >= SpectralShape::minWindow) sum += double(signal[i]) * signal[i];
        }
        unsigned int kept = 0;
        for (unsigned int i = 0; i < n; ++i)
            kept += 0.5 - 0.5 * std::cos(2 * pi * i / n) >= SpectralShape::minWindow;
        const double expected = 10 * std::log10(sum / kept);
        const Result r = run(signal, 48000, n, n);
        ASSERT_EQ(r[BlockRms].size(), 1u);
        EXPECT_NEAR(r[BlockRms][0][0], expected, 0.01);
    }
}

TEST(ExamplesSpectralShape, FluxFollowsChange) {
    const float rate = 44100;
    std::vector<float> signal = sine(1000, 0.5, rate);
    const std::vector<float> other = sine(3000, 0.5, rate);
    signal.insert(signal.end(), other.begin(), other.end());
    const Result r = run(signal, rate);
    // From silence to the first spectrum, then nothing while the tone holds.
    EXPECT_GT(r[Flux][0][0], 0.5);
    for (size_t i = 1; i < 40; ++i) EXPECT_LT(r[Flux][i][0], 1e-3) << i;
    const double change = std::max_element(r[Flux].begin() + 1, r[Flux].end())->at(0);
    EXPECT_GT(change, 0.5);
}

TEST(ExamplesSpectralShape, SilenceGivesTheDocumentedValues) {
    const Result r = run(std::vector<float>(8192), 44100);
    ASSERT_FALSE(r[Centroid].empty());
    for (size_t i = 0; i < r[Centroid].size(); ++i) {
        EXPECT_EQ(r[Centroid][i][0], 0.0f);
        EXPECT_EQ(r[Spread][i][0], 0.0f);
        EXPECT_EQ(r[Rolloff][i][0], 0.0f);
        EXPECT_EQ(r[Flatness][i][0], 0.0f);
        EXPECT_EQ(r[Flux][i][0], 0.0f);
        EXPECT_EQ(r[Rms][i][0], SpectralShape::floorDb);
        EXPECT_EQ(r[BlockRms][i][0], SpectralShape::floorDb);
        for (float v : r[Spectrum][i]) EXPECT_EQ(v, 0.0f);
    }
}

TEST(ExamplesSpectralShape, DescribesItsBins) {
    SpectralShape plugin(48000);
    ASSERT_TRUE(plugin.initialise(1, 256, 512));
    const auto outputs = plugin.getOutputDescriptors();
    ASSERT_EQ(outputs.size(), size_t(OutputCount));
    EXPECT_EQ(outputs[Rms].identifier, "rms");
    EXPECT_EQ(outputs[BlockRms].identifier, "block-rms");
    const auto &spectrum = outputs[Spectrum];
    EXPECT_EQ(spectrum.identifier, "spectrum");
    ASSERT_EQ(spectrum.binCount, 257u);
    ASSERT_EQ(spectrum.binNames.size(), 257u);
    EXPECT_EQ(spectrum.binNames[0], "0.0 Hz");
    EXPECT_EQ(spectrum.binNames[1], "93.8 Hz");
    EXPECT_EQ(spectrum.binNames[256], "24000.0 Hz");
    EXPECT_TRUE(outputs[Centroid].hasKnownExtents);
    EXPECT_EQ(outputs[Centroid].maxValue, 24000.0f);
    EXPECT_EQ(outputs[Flatness].maxValue, 1.0f);
}

TEST(ExamplesSpectralShape, RefusesWhatItCannotRead) {
    const struct {
        const char *name;
        unsigned int channels, step, block;
    } cases[] = {
        {"two channels", 2, 1024, 2048},
        {"odd block", 1, 1000, 2001},
        {"block too short for a shape", 1, 1, 2},
        {"step 0", 1, 0, 2048},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SpectralShape plugin(44100);
        EXPECT_FALSE(plugin.initialise(c.channels, c.step, c.block));
    }
}

} // namespace
