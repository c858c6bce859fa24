// Several plugins in one pass: the shared decoding that feeds them (SharedSource) and what
// mirl-host run writes for them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "host/lib/SharedSource.h"
#include "tests/host_run.h"

using namespace HostTest;

namespace {

// Frame i of channel c is i * 2 + c, so that any frame out of place shows.
class CountingSource : public MirlHost::AudioSource {
public:
    CountingSource(int64_t frames, int64_t failAt = -1) : m_frames(frames), m_failAt(failAt) {}
    uint32_t channels() const override { return 2; }
    uint32_t sampleRate() const override { return 1000; }
    int64_t frames() const override { return m_frames; }
    int64_t read(float *out, int64_t count) override {
        if (m_failAt >= 0 && m_position >= m_failAt) throw std::runtime_error("broken input");
        const int64_t n = std::min(count, m_frames - m_position);
        for (int64_t i = 0; i < n; ++i) {
            out[2 * i] = float((m_position + i) * 2);
            out[2 * i + 1] = float((m_position + i) * 2 + 1);
        }
        m_position += n;
        decoded = m_position;
        return n;
    }
    std::atomic<int64_t> decoded{0};

private:
    int64_t m_frames, m_position = 0, m_failAt;
};

// Reads everything in pieces of `piece` frames; true when every frame was in place.
bool readsInOrder(MirlHost::AudioSource &s, int64_t piece, int64_t expected) {
    std::vector<float> buf(size_t(piece) * 2);
    int64_t at = 0, n;
    while ((n = s.read(buf.data(), piece)) > 0) {
        for (int64_t i = 0; i < n; ++i) {
            if (buf[2 * i] != float((at + i) * 2) || buf[2 * i + 1] != float((at + i) * 2 + 1)) {
                return false;
            }
        }
        at += n;
    }
    return at == expected;
}

} // namespace

TEST(SharedSource, EveryReaderGetsEveryFrameOnceDecoded) {
    const int64_t frames = 100003; // not a multiple of the chunk
    CountingSource source(frames);
    // Pieces within a chunk, across two, and across more chunks than one copy takes at once.
    const int64_t pieces[] = {1, 777, 4096, 9500};
    const size_t n = sizeof pieces / sizeof pieces[0];
    MirlHost::SharedSource shared(source, n, 1000, 12);
    std::vector<std::unique_ptr<MirlHost::AudioSource>> views;
    for (size_t i = 0; i < n; ++i) views.push_back(shared.reader(i));
    std::vector<char> ok(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            ok[i] = readsInOrder(*views[i], pieces[i], frames);
            views[i].reset(); // a reader that stops early holds no other back
        });
    }
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(ok[i]) << "reader " << i;
    EXPECT_EQ(source.decoded, frames);
}

// A reader far behind gets what it asks for in one read, across many decoded chunks, in order.
TEST(SharedSource, AReaderBehindReadsAcrossManyChunksAtOnce) {
    const int64_t chunk = 1000, window = 12, frames = 30000;
    CountingSource source(frames);
    MirlHost::SharedSource shared(source, 2, chunk, window);
    auto ahead = shared.reader(0), behind = shared.reader(1);
    std::vector<float> buf(size_t(frames) * 2);
    int64_t at = 0;
    while (at < window * chunk) {
        const int64_t n = ahead->read(buf.data(), window * chunk - at);
        ASSERT_GT(n, 0);
        at += n;
    }
    ASSERT_EQ(behind->read(buf.data(), 9500), 9500);
    for (int64_t i = 0; i < 9500; ++i) {
        ASSERT_EQ(buf[2 * i], float(i * 2)) << i;
        ASSERT_EQ(buf[2 * i + 1], float(i * 2 + 1)) << i;
    }
    // With the reader ahead gone, the one behind reads on to the end alone.
    ahead.reset();
    int64_t rest = 0, n;
    while ((n = behind->read(buf.data(), 3000)) > 0) rest += n;
    EXPECT_EQ(rest, frames - 9500);
}

// A reader that stops holds the others within the window; releasing it lets them finish.
TEST(SharedSource, AReaderAheadWaitsForTheSlowestUntilItIsReleased) {
    const int64_t frames = 50000, chunk = 1000;
    const size_t window = 3;
    CountingSource source(frames);
    MirlHost::SharedSource shared(source, 2, chunk, window);
    auto fast = shared.reader(0);
    auto idle = shared.reader(1);
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread t([&] {
        ok = readsInOrder(*fast, 500, frames);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // However long it had, the fast reader got no further than the window allows.
    EXPECT_FALSE(done);
    EXPECT_LE(source.decoded, int64_t(window + 1) * chunk);
    idle.reset();
    t.join();
    EXPECT_TRUE(ok);
}

TEST(SharedSource, ADecodingFailureReachesEveryReader) {
    CountingSource source(10000, 3000);
    MirlHost::SharedSource shared(source, 2, 1000, 8);
    auto a = shared.reader(0), b = shared.reader(1);
    std::vector<float> buf(20000);
    for (auto *v : {a.get(), b.get()}) {
        int64_t got = 0;
        EXPECT_THROW(
            {
                while (true) {
                    const int64_t n = v->read(buf.data(), 700);
                    if (n <= 0) break;
                    got += n;
                }
            },
            std::runtime_error);
        EXPECT_EQ(got, 3000);
    }
}

namespace {

const std::vector<std::string> signal = {"--signal", "sine:440", "--duration", "3"};

std::vector<std::string> args(std::vector<std::string> a) {
    a.insert(a.end(), signal.begin(), signal.end());
    return a;
}

Result host(const std::vector<std::string> &a) { return runHost(args(a), MIRL_TEST_PLUGIN_DIR); }

// The rows of one plugin in a csv with a plugin column, without that column.
std::string rowsOf(const std::string &csv, const std::string &plugin) {
    std::string out;
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, plugin.size() + 1, plugin + ",") == 0) {
            out += line.substr(plugin.size() + 1) + "\n";
        }
    }
    return out;
}

} // namespace

// With several plugins each row gains its plugin in front; what follows is, byte for byte,
// what each plugin writes alone with the same sizes.
TEST(HostMultiRun, CsvRowsAreEachPluginsOwnWithThePluginInFront) {
    const Result alone0 =
        host({"run", "mirl-test-plugin", "--format", "csv", "--step", "512", "--block", "1024"});
    const Result alone1 = host(
        {"run", "mirl-test-plugin-freq", "--format", "csv", "--step", "256", "--block", "1024"});
    const Result both =
        host({"run", "mirl-test-plugin,mirl-test-plugin-freq", "--format", "csv", "--step", "512",
              "--step", "mirl-test-plugin-freq:256", "--block", "1024"});
    ASSERT_EQ(alone0.status, 0) << alone0.err;
    ASSERT_EQ(alone1.status, 0) << alone1.err;
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(rowsOf(both.out, "mirl-test-plugin"), alone0.out);
    EXPECT_EQ(rowsOf(both.out, "mirl-test-plugin-freq"), alone1.out);
    // And no other rows.
    EXPECT_EQ(std::count(both.out.begin(), both.out.end(), '\n'),
              std::count(alone0.out.begin(), alone0.out.end(), '\n') +
                  std::count(alone1.out.begin(), alone1.out.end(), '\n'));
}

TEST(HostMultiRun, JsonNestsEachRunUnderItsPlugin) {
    const Result both =
        host({"run", "mirl-test-plugin", "--plugin", "mirl-test-plugin-freq", "--format", "json",
              "--block", "mirl-test-plugin-freq:512", "--output", "instants", "--output",
              "mirl-test-plugin-freq:grid-oss"});
    ASSERT_EQ(both.status, 0) << both.err;
    const auto doc = nlohmann::json::parse(both.out);
    ASSERT_EQ(doc["plugins"].size(), 2u);
    const auto &a = doc["plugins"][0], &b = doc["plugins"][1];
    EXPECT_EQ(a["plugin"], "mirl-test-plugin");
    EXPECT_EQ(b["plugin"], "mirl-test-plugin-freq");
    EXPECT_EQ(b["blockSize"], 512);
    // "instants" goes to both plugins; the prefixed output only to its own.
    EXPECT_EQ(a["outputs"].size(), 1u);
    EXPECT_EQ(b["outputs"].size(), 2u);
}

TEST(HostMultiRun, BadNamesAreOneLine) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"unknown output",
         {"run", "mirl-test-plugin,mirl-test-plugin-freq", "--output", "nothing"},
         "no output \"nothing\" in any of the plugins"},
        {"unknown parameter",
         {"run", "mirl-test-plugin,mirl-test-plugin-freq", "--param", "gain=1"},
         "no parameter \"gain\" in any of the plugins"},
        {"empty name", {"run", "mirl-test-plugin,", "--format", "none"}, "empty plugin name"},
        {"bad size", {"run", "mirl-test-plugin", "--step", "mirl-test-plugin:x"}, "is not a size"},
        {"plot of two",
         {"run", "mirl-test-plugin,mirl-test-plugin-freq", "--plot", "x.png"},
         "--plot draws one plugin's outputs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = host(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A plot, a report or split files asked for alone are all that is written: nothing goes to
// standard output unless a format is named.
TEST(HostMultiRun, APlotOrReportAloneWritesNothingElse) {
    TempDir dir;
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {"plot", {"--plot", dir.path("p.png")}, dir.path("p.png")},
        {"report", {"--report", dir.path("r.html"), "--report-audio", "none"}, dir.path("r.html")},
        {"split", {"--split", dir.path("split")}, dir.path("split/instants.csv")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> a = {"run", "mirl-test-plugin"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        const Result r = host(a);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(readFile(c.file).empty());
    }
    const Result both =
        host({"run", "mirl-test-plugin", "--plot", dir.path("q.png"), "--format", "csv"});
    EXPECT_NE(both.out.find("instants,"), std::string::npos);
}
