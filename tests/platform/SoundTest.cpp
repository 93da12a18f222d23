#include "platform/Sound.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostClock.h"
#include "support/TestTone.h"

namespace cvl {
namespace {

bool haveSound() { return std::getenv("PULSE_SERVER") != nullptr; }

struct Collected {
    std::mutex mutex;
    std::vector<SampleBuffer> chunks;
    std::vector<double> arrival;
};

// Both sources record the tone (in the test environment the microphone is the output's monitor):
// float PCM in the asked layout, loud, stamped a little before it arrived, one chunk continuing
// the previous one's clock.
struct SoundCase {
    const char* name;
    SoundSource source;
    int channels;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class SoundSources : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundSources, RecordsAToneOnTheHostClock) {
    if (!haveSound()) GTEST_SKIP() << "no sound server";
    const SoundSource source = GetParam().source;
    const int channels = GetParam().channels;
    test::TestTone tone;
    ASSERT_TRUE(tone.playing());
    Collected got;
    SoundCapture capture(
        source, 48000, channels,
        [&](const SampleBuffer& s) {
            std::lock_guard lock(got.mutex);
            got.chunks.push_back(s);
            got.arrival.push_back(hostNow());
        },
        [](const MediaError& e) { ADD_FAILURE() << e.what(); });
    capture.start();
    // The test output may take a moment to deliver after it starts; wait for a second of sound.
    const double until = hostNow() + 4;
    while (capture.framesCaptured() < 48000 && hostNow() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    capture.stop();
    const auto frames = capture.framesCaptured();

    std::lock_guard lock(got.mutex);
    ASSERT_GT(got.chunks.size(), 10u);
    EXPECT_GE(frames, 48000);
    EXPECT_LT(frames, 48000 + 4800);
    int resyncs = 0;
    double sumSquares = 0;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < got.chunks.size(); ++i) {
        const auto& c = got.chunks[i];
        ASSERT_TRUE(c.isValid());
        EXPECT_EQ(c.audioFormat(), (AudioFormat{48000, channels, SampleFormat::f32}));
        const double pts = c.presentationTime().seconds();
        EXPECT_LE(pts, got.arrival[i] + 0.045);  // within the clock's resync window
        EXPECT_GT(pts, got.arrival[i] - 2.5);    // the test output buffers up to two seconds
        if (i > 0) {
            const auto& prev = got.chunks[i - 1];
            const double expected = prev.presentationTime().seconds() + double(prev.frameCount()) / 48000.0;
            // Continuous, unless sound was lost (a forward jump) or the clock was taken afresh.
            if (std::abs(pts - expected) > 0.0001) ++resyncs;
        }
        if (i > got.chunks.size() / 2) {
            const auto bytes = c.audioBytes();
            const auto* f = reinterpret_cast<const float*>(bytes.data());
            for (std::size_t k = 0; k < bytes.size() / 4; ++k) sumSquares += double(f[k]) * f[k], ++n;
        }
    }
    EXPECT_LE(resyncs, int(got.chunks.size()) / 10) << "the chunk clock should run on by itself";
    ASSERT_GT(n, 0);
    EXPECT_GT(std::sqrt(sumSquares / double(n)), 0.01) << "the tone did not reach the capture";
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundSources,
                         ::testing::Values(SoundCase{"SystemSound", SoundSource::systemSound, 2},
                                           SoundCase{"Microphone", SoundSource::microphone, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sound, MissingServerIsAReadableError) {
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved ? saved : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/cvl-no-server", 1);
    SoundCapture capture(SoundSource::microphone, 48000, 1, nullptr, nullptr);
    try {
        capture.start();
        ADD_FAILURE() << "expected an error";
    } catch (const MediaError& e) {
        EXPECT_NE(std::string(e.what()).find("could not record the microphone"), std::string::npos) << e.what();
    }
    if (saved)
        setenv("PULSE_SERVER", keep.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

// A server that takes the connection and then never answers (a wedged daemon) changes no state;
// start still gives up after its five seconds instead of waiting for ever.
TEST(Sound, ServerThatNeverAnswersFailsTheStartInTime) {
    char folder[] = "/tmp/cvl-mute-sound-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/native";
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 4), 0);  // connections complete in the backlog and are never read

    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved ? saved : "";
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    // On a thread of its own that owns everything it touches, so a start that never returns
    // fails this test instead of hanging the run.
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto answer = outcome->get_future();
    const auto began = std::chrono::steady_clock::now();
    std::thread([outcome] {
        SoundCapture capture(SoundSource::microphone, 48000, 1, nullptr, nullptr);
        try {
            capture.start();
            outcome->set_value("started");
        } catch (const MediaError& e) {
            outcome->set_value(e.what());
        }
    }).detach();
    const bool answered = answer.wait_for(std::chrono::seconds(12)) == std::future_status::ready;
    if (saved)
        setenv("PULSE_SERVER", keep.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    ASSERT_TRUE(answered) << "start waited more than 12 s on a server that never answers";
    const std::string text = answer.get();
    EXPECT_NE(text.find("could not record the microphone"), std::string::npos) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    ::close(server);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace cvl
