// The mel example against its formulas computed independently in double precision (numpy, in
// tests/examples_mel_reference.py), on spectra framed as mirl-host frames them; and what it
// documents about its bins, parameters and silence.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "examples/Mel.h"
#include "plugin-model/FFT.h"

namespace {

const double pi = 3.14159265358979323846;

// Tones across the range, a little noise, and a stretch of silence: loud, quiet and empty
// bands in every run.
std::vector<float> testSignal(float rate, double seconds) {
    std::vector<float> s(size_t(seconds * rate));
    unsigned int noise = 12345;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = i / double(rate);
        double v = 0.0;
        if (t < 0.6 * seconds) {
            for (double hz : {97.0, 440.0, 1234.5, 3000.0, 7777.0})
                v += 0.15 * std::sin(2 * pi * hz * t);
            v += 0.2 * std::sin(2 * pi * (200.0 + 3000.0 * t) * t); // a chirp
        }
        noise = noise * 1103515245u + 12345u;
        v += 1e-3 * ((noise >> 8) / double(1u << 24) - 0.5);
        s[i] = float(v);
    }
    return s;
}

// Spectra of the signal as mirl-host delivers them: periodic Hann window, unscaled transform,
// block / 2 + 1 interleaved (re, im) floats per block, blocks every step, zero-padded.
std::vector<std::vector<float>> spectra(const std::vector<float> &s, unsigned int block,
                                        unsigned int step) {
    std::vector<std::vector<float>> out;
    std::vector<double> re(block), outRe(block), outIm(block);
    for (size_t start = 0; start < s.size(); start += step) {
        for (unsigned int i = 0; i < block; ++i) {
            const double x = start + i < s.size() ? s[start + i] : 0.0;
            re[i] = x * (0.5 - 0.5 * std::cos(2 * pi * i / block));
        }
        _MirlPlugin::Mirl::FFT::forward(block, re.data(), nullptr, outRe.data(), outIm.data());
        std::vector<float> bins(block + 2);
        for (unsigned int k = 0; k <= block / 2; ++k) {
            bins[2 * k] = float(outRe[k]);
            bins[2 * k + 1] = float(outIm[k]);
        }
        out.push_back(bins);
    }
    return out;
}

struct Config {
    float rate;
    unsigned int block;
    float bands = 128, minHz = 0, maxHz = 0, coefficients = 20, power = 0;
};

// Per block: the "mel" values, the "mfcc" values, then the "mfcc-delta" values, which come
// late and are matched to their block by their time.
std::vector<std::vector<float>> runMel(const Config &c, const std::vector<std::vector<float>> &in,
                                       unsigned int step) {
    Mel plugin(c.rate);
    plugin.setParameter("bands", c.bands);
    plugin.setParameter("min-frequency", c.minHz);
    plugin.setParameter("max-frequency", c.maxHz);
    plugin.setParameter("coefficients", c.coefficients);
    plugin.setParameter("power", c.power);
    std::vector<std::vector<float>> out;
    if (!plugin.initialise(1, step, c.block)) return out;
    std::vector<Mel::Feature> deltas;
    for (size_t b = 0; b < in.size(); ++b) {
        const float *p = in[b].data();
        auto fs =
            plugin.process(&p, Mel::RealTime::frame2RealTime(int(b * step), unsigned(c.rate)));
        std::vector<float> row = fs[0].at(0).values;
        row.insert(row.end(), fs[1].at(0).values.begin(), fs[1].at(0).values.end());
        out.push_back(row);
        deltas.insert(deltas.end(), fs[2].begin(), fs[2].end());
    }
    auto last = plugin.getRemainingFeatures();
    deltas.insert(deltas.end(), last[2].begin(), last[2].end());
    EXPECT_EQ(deltas.size(), out.size());
    for (size_t b = 0; b < std::min(deltas.size(), out.size()); ++b) {
        EXPECT_EQ(deltas[b].timestamp,
                  Mel::RealTime::frame2RealTime(int(b * step), unsigned(c.rate)));
        out[b].insert(out[b].end(), deltas[b].values.begin(), deltas[b].values.end());
    }
    return out;
}

// The reference's answer for the same spectra, or empty with the reason why it cannot run.
std::vector<std::vector<double>> reference(const Config &c,
                                           const std::vector<std::vector<float>> &in,
                                           size_t columns, std::string &why) {
    char dir[] = "/tmp/mirl-mel-XXXXXX";
    if (!mkdtemp(dir)) {
        why = "no temporary directory";
        return {};
    }
    const std::string input = std::string(dir) + "/spectra.f32",
                      output = std::string(dir) + "/out.f64";
    {
        std::ofstream f(input, std::ios::binary);
        for (const auto &bins : in)
            f.write(reinterpret_cast<const char *>(bins.data()),
                    std::streamsize(bins.size() * sizeof(float)));
    }
    char command[1024];
    std::snprintf(command, sizeof command, "%s %s %.9g %u %u %.9g %.9g %u %s %s", MIRL_PYTHON3,
                  MIRL_MEL_REFERENCE, double(c.rate), c.block, unsigned(c.bands), double(c.minHz),
                  double(c.maxHz > 0 ? c.maxHz : c.rate / 2),
                  unsigned(std::min(c.coefficients, c.bands)), input.c_str(), output.c_str());
    std::vector<std::vector<double>> out;
    if (std::system(command) != 0) {
        why = std::string("the numpy reference did not run: ") + command;
    } else {
        std::ifstream f(output, std::ios::binary);
        std::vector<double> row(columns);
        while (
            f.read(reinterpret_cast<char *>(row.data()), std::streamsize(columns * sizeof(double))))
            out.push_back(row);
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
    rmdir(dir);
    return out;
}

bool numpyAvailable(std::string &why) {
    const std::string command = std::string(MIRL_PYTHON3) + " -c 'import numpy' 2>/dev/null";
    if (std::system(command.c_str()) == 0) return true;
    why = std::string(MIRL_PYTHON3) + " cannot import numpy (apt-get install python3-numpy)";
    return false;
}

TEST(ExamplesMel, EqualsTheFormulasInDoublePrecision) {
    std::string why;
    if (!numpyAvailable(why)) GTEST_SKIP() << why;
    std::vector<Config> cases;
    for (float rate : {22050.0f, 44100.0f, 48000.0f}) {
        for (unsigned int block : {512u, 1024u, 2048u, 4096u}) cases.push_back({rate, block});
    }
    // Other band counts, edges and coefficient counts, and more coefficients than bands.
    cases.push_back({44100, 2048, 40, 20, 8000, 13});
    cases.push_back({48000, 1024, 64, 300, 20000, 30});
    cases.push_back({22050, 4096, 256, 0, 0, 40});
    cases.push_back({44100, 512, 12, 100, 0, 20});

    double worstMelDb = 0.0, worstMfcc = 0.0, worstDelta = 0.0;
    for (const Config &c : cases) {
        char name[128];
        std::snprintf(name, sizeof name,
                      "%.0f Hz, block %u, %u bands %.0f..%.0f Hz, %u coefficients", double(c.rate),
                      c.block, unsigned(c.bands), double(c.minHz), double(c.maxHz),
                      unsigned(c.coefficients));
        SCOPED_TRACE(name);
        const unsigned int step = c.block / 4;
        const auto in = spectra(testSignal(c.rate, 0.4), c.block, step);
        const auto ours = runMel(c, in, step);
        const unsigned int bands = unsigned(c.bands),
                           coefficients = unsigned(std::min(c.coefficients, c.bands));
        ASSERT_EQ(ours.size(), in.size());
        const auto ref = reference(c, in, bands + 2 * coefficients, why);
        ASSERT_EQ(ref.size(), in.size()) << why;
        for (size_t b = 0; b < ours.size(); ++b) {
            ASSERT_EQ(ours[b].size(), bands + 2 * coefficients);
            double largest = 0.0;
            for (unsigned int q = 0; q < coefficients; ++q)
                largest = std::max(largest, std::fabs(ref[b][bands + q]));
            for (unsigned int m = 0; m < bands; ++m) {
                const double e = std::fabs(ours[b][m] - ref[b][m]);
                worstMelDb = std::max(worstMelDb, e);
                EXPECT_LE(e, 0.01) << "block " << b << " band " << m;
            }
            // Relative to the coefficient, or to 1e-3 of the frame's largest one where the
            // coefficient is smaller still (a near-zero coefficient has no relative error).
            for (unsigned int q = 0; q < coefficients; ++q) {
                const double r = ref[b][bands + q];
                const double e =
                    std::fabs(ours[b][bands + q] - r) / std::max(std::fabs(r), 1e-3 * largest);
                worstMfcc = std::max(worstMfcc, e);
                EXPECT_LE(e, 1e-3) << "block " << b << " coefficient " << q;
            }
            // Deltas are differences of coefficients: relative to the frame's largest.
            for (unsigned int q = 0; q < coefficients; ++q) {
                const double r = ref[b][bands + coefficients + q];
                const double e = std::fabs(ours[b][bands + coefficients + q] - r) / largest;
                worstDelta = std::max(worstDelta, e);
                EXPECT_LE(e, 1e-3) << "block " << b << " delta " << q;
            }
        }
    }
    std::printf("worst mel error %.2g dB, worst mfcc relative error %.2g, worst delta %.2g\n",
                worstMelDb, worstMfcc, worstDelta);
}

// With "power" on, "mel" is the band power itself, and the MFCCs are unchanged.
TEST(ExamplesMel, PowerSwitch) {
    const Config db{44100, 2048}, linear{44100, 2048, 128, 0, 0, 20, 1};
    const auto in = spectra(testSignal(44100, 0.3), 2048, 512);
    const auto a = runMel(db, in, 512), b = runMel(linear, in, 512);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        for (unsigned int m = 0; m < 128; ++m) {
            EXPECT_NEAR(a[i][m], 10 * std::log10(std::max(double(b[i][m]), 1e-10)), 1e-3) << m;
        }
        for (unsigned int q = 128; q < 168; ++q) EXPECT_EQ(a[i][q], b[i][q]);
    }
}

// Inputs shorter than the regression still give one delta per block, edges repeated: one
// block has no slope, and a run after reset is the run before it.
TEST(ExamplesMel, DeltasOfShortInputs) {
    const auto all = spectra(testSignal(44100, 0.1), 2048, 512);
    for (size_t blocks : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        const std::vector<std::vector<float>> in(all.begin(), all.begin() + long(blocks));
        const auto rows = runMel({44100, 2048}, in, 512); // checks one delta per block
        ASSERT_EQ(rows.size(), blocks);
        if (blocks == 1) {
            for (unsigned int q = 148; q < 168; ++q) EXPECT_EQ(rows[0][q], 0.0f);
        }
    }
    Mel plugin(44100);
    ASSERT_TRUE(plugin.initialise(1, 512, 2048));
    std::vector<std::vector<float>> runs[2];
    for (auto &deltas : runs) {
        plugin.reset();
        for (size_t b = 0; b < 4; ++b) {
            const float *p = all[b].data();
            auto fs = plugin.process(&p, Mel::RealTime::zeroTime);
            for (const auto &f : fs[2]) deltas.push_back(f.values);
        }
        auto last = plugin.getRemainingFeatures();
        for (const auto &f : last[2]) deltas.push_back(f.values);
    }
    EXPECT_EQ(runs[0].size(), 4u);
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(ExamplesMel, SilenceReadsTheFloor) {
    const auto in = spectra(std::vector<float>(4096), 1024, 512);
    for (const auto &row : runMel({48000, 1024}, in, 512)) {
        for (unsigned int m = 0; m < 128; ++m) EXPECT_FLOAT_EQ(row[m], -100.0f);
        // c0 of a constant vector is sqrt(M) times it; the rest are 0.
        EXPECT_NEAR(row[128], -100.0 * std::sqrt(128.0), 1e-3);
        // c1 .. c19 and every delta are 0.
        for (unsigned int q = 129; q < 168; ++q) EXPECT_NEAR(row[q], 0.0, 1e-3);
    }
}

TEST(ExamplesMel, DescribesItsBins) {
    Mel plugin(48000);
    plugin.setParameter("bands", 3);
    plugin.setParameter("min-frequency", 0);
    plugin.setParameter("max-frequency", 1000);
    plugin.setParameter("coefficients", 20); // more than the bands: as many as the bands
    ASSERT_TRUE(plugin.initialise(1, 512, 1024));
    const auto outputs = plugin.getOutputDescriptors();
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].identifier, "mel");
    // Five points 0, 250, 500, 750, 1000 Hz (linear below 1 kHz): centres 250, 500, 750.
    EXPECT_EQ(outputs[0].binNames, (std::vector<std::string>{"250.0 Hz", "500.0 Hz", "750.0 Hz"}));
    EXPECT_EQ(outputs[1].identifier, "mfcc");
    EXPECT_EQ(outputs[1].binCount, 3u);
    EXPECT_EQ(outputs[2].identifier, "mfcc-delta");
    EXPECT_EQ(outputs[2].binCount, 3u);
    EXPECT_EQ(outputs[2].sampleRate, 48000.0f / 512);
    // The Slaney scale's fixed points.
    EXPECT_DOUBLE_EQ(Mel::hzToMel(1000), 15.0);
    EXPECT_NEAR(Mel::hzToMel(6400), 42.0, 1e-12);
    EXPECT_NEAR(Mel::melToHz(Mel::hzToMel(12345.0)), 12345.0, 1e-9);
}

// A sine of amplitude A on bin k gives |X_k| = A N / 4, and unit-area triangles give a band
// that holds only that bin its weight at the bin times that power.
TEST(ExamplesMel, OneBinThroughOneTriangle) {
    const float rate = 48000;
    const unsigned int block = 1024;
    Mel plugin(rate);
    plugin.setParameter("bands", 1);
    plugin.setParameter("min-frequency", 1000);
    plugin.setParameter("max-frequency", 1100);
    ASSERT_TRUE(plugin.initialise(1, block, block));
    std::vector<float> bins(block + 2);
    const unsigned int k = 22; // 1031.25 Hz
    bins[2 * k] = 256.0f;
    const float *p = bins.data();
    const auto fs = plugin.process(&p, Mel::RealTime::zeroTime);
    const double lo = 1000, hi = 1100,
                 mid = Mel::melToHz((Mel::hzToMel(lo) + Mel::hzToMel(hi)) / 2);
    const double f = k * rate / block;
    const double w = std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)) * 2 / (hi - lo);
    EXPECT_NEAR(fs.at(0).at(0).values.at(0), 10 * std::log10(w * 256.0 * 256.0), 1e-4);
}

TEST(ExamplesMel, RefusesWhatItCannotCompute) {
    const struct {
        const char *name;
        float minHz, maxHz;
        unsigned int channels, step, block;
    } cases[] = {
        {"two channels", 0, 0, 2, 512, 1024},
        {"step 0", 0, 0, 1, 0, 1024},
        {"block of one sample", 0, 0, 1, 1, 1},
        {"lowest edge above the highest", 5000, 4000, 1, 512, 1024},
        {"lowest edge at half the rate", 24000, 0, 1, 512, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mel plugin(48000);
        plugin.setParameter("min-frequency", c.minHz);
        plugin.setParameter("max-frequency", c.maxHz);
        EXPECT_FALSE(plugin.initialise(c.channels, c.step, c.block));
    }
}

} // namespace
