#include "capture/CaptureSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/Cpus.h"
#include "base/Dispatch.h"
#include "platform/HostClock.h"
#include "platform/Screens.h"
#include "support/Ffprobe.h"
#include "support/MovieFrame.h"
#include "support/PrivateXServer.h"
#include "support/TempFolder.h"
#include "support/TestTone.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int rc = pclose(p);
        if (status) *status = rc;
    }
    return out;
}

// The movie's streams with their frames counted; see support/Ffprobe.h.
std::vector<test::ProbedStream> probe(const fs::path& file) { return test::probeMovie(file, true); }

double number(const test::ProbedStream& s, const char* key) { return std::stod(s.at(key)); }

// Asks `done` every `every` until it answers true (true) or `seconds` have passed (false).
bool pollFor(const std::function<bool()>& done, double seconds, std::chrono::milliseconds every) {
    for (const double until = hostNow() + seconds;; std::this_thread::sleep_for(every)) {
        if (done()) return true;
        if (hostNow() >= until) return false;
    }
}

// RGB of one pixel of the first frame of a movie.
std::uint32_t firstFramePixel(const fs::path& file, int width, int height, int x, int y) {
    const std::vector<unsigned char> raw = test::firstFrameRgb(file);
    const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
    if (raw.size() != std::size_t(width) * std::size_t(height) * 3) return 0xffffffffu;
    return std::uint32_t(std::uint8_t(raw[at])) << 16 | std::uint32_t(std::uint8_t(raw[at + 1])) << 8 |
           std::uint8_t(raw[at + 2]);
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance = 24) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
    }
    return true;
}

// What the callbacks saw.
struct Events {
    std::mutex mutex;
    std::vector<double> firstFrames;
    std::vector<std::string> stops;

    void attach(CaptureSession& s) {
        s.onFirstFrame = [this](double t) {
            std::lock_guard lock(mutex);
            firstFrames.push_back(t);
        };
        s.onStop = [this](std::optional<MediaError> e) {
            std::lock_guard lock(mutex);
            stops.push_back(e ? e->what() : "");
        };
    }
};

CapturableDisplay mainDisplay() { return getShareableContent(true, true).displays.front(); }

TEST(CaptureRules, BitRateAndPixelSize) {
    EXPECT_EQ(CaptureSession::videoBitRate(1920, 1080), 24'883'200);
    EXPECT_EQ(CaptureSession::videoBitRate(3840, 2160), 60'000'000);
    EXPECT_EQ(CaptureSession::videoBitRate(65535, 65535), 60'000'000);  // no 32-bit overflow

    struct Case {
        double w, h, scale;
        PixelSize expected;
    };
    const Case cases[] = {
        {301, 200, 1, {302, 200}},                                       // 150.5 rounds away from zero
        {2560, 1440, 2, {3840, 2160}},                                   // brought down to 3840 on the longer side
        {1080, 1920, 1, {1080, 1920}}, {1920, 1080, 0.5, {1920, 1080}},  // the scale is at least 1
        {0.4, 0.4, 1, {2, 2}},                                           // at least 2
        {5000, 100, 1, {3840, 76}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capturePixelSize(c.w, c.h, c.scale), c.expected) << c.w << "x" << c.h << "@" << c.scale;
    }

    const auto cfg = recordingStreamConfiguration({640, 360}, true, false);
    EXPECT_EQ(cfg.width, 640);
    EXPECT_EQ(cfg.height, 360);
    EXPECT_EQ(cfg.minimumFrameInterval, MediaTime(1, 60));
    EXPECT_EQ(cfg.queueDepth, 6);
    EXPECT_TRUE(cfg.capturesAudio);
    EXPECT_FALSE(cfg.captureMicrophone);
    EXPECT_EQ(cfg.sampleRate, 48000);
    EXPECT_EQ(cfg.channelCount, 2);
}

SampleBuffer frameAt(double seconds, int status, std::uint32_t colour = 0xff336699) {
    auto picture = PixelBuffer::make(64, 64);
    picture->fill(colour);
    auto s = SampleBuffer::video(picture, MediaTime::fromSeconds(seconds, 1'000'000'000));
    s.setFrameStatus(status);
    return s;
}

SampleBuffer soundAt(double seconds, int channels, int frames = 480) {
    std::vector<std::uint8_t> bytes(std::size_t(frames * channels) * 4, 0);
    return SampleBuffer::audio({48000, channels, SampleFormat::f32}, std::move(bytes),
                               MediaTime::fromSeconds(seconds, 1'000'000'000));
}

// `frames` of a 440 Hz tone at half scale, as the sound heard from `from` on.
SampleBuffer toneAt(double from, int channels, int frames) {
    std::vector<float> pcm(std::size_t(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[std::size_t(i * channels + c)] = 0.5f * float(std::sin(2 * M_PI * 440 * (from + double(i) / 48000)));
    std::vector<std::uint8_t> bytes(pcm.size() * sizeof(float));
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return SampleBuffer::audio({48000, channels, SampleFormat::f32}, std::move(bytes),
                               MediaTime::fromSeconds(from, 1'000'000'000));
}

// The sample rules without a stream: idle frames write nothing; the first complete frame is time
// zero; sound before it is left out; the movie ends 1/60 s after the last frame.
TEST(CaptureSessionSamples, CompleteFramesMakeTheMovieFromTheFirstOne) {
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    CaptureSession session(file, 64, 64, false, true);
    ASSERT_TRUE(session.hasMicrophone());
    EXPECT_FALSE(session.hasSystemAudio());
    Events events;
    events.attach(session);
    auto feed = [&](const SampleBuffer& s, StreamOutputType t) {
        session.queue()->sync([&] { session.handleSample(s, t); });
    };

    feed(frameAt(9.0, int(FrameStatus::idle)), StreamOutputType::screen);
    feed(soundAt(9.5, 1), StreamOutputType::microphone);
    feed(soundAt(9.8, 2), StreamOutputType::audio);  // no such input: ignored
    EXPECT_TRUE(events.firstFrames.empty());

    feed(frameAt(10.0, int(FrameStatus::complete)), StreamOutputType::screen);
    for (int i = 0; i < 250; ++i) feed(soundAt(10.0 + i * 0.01, 1), StreamOutputType::microphone);
    feed(frameAt(11.0, int(FrameStatus::idle)), StreamOutputType::screen);
    feed(frameAt(12.5, int(FrameStatus::complete)), StreamOutputType::screen);
    EXPECT_TRUE(session.stop());

    ASSERT_EQ(events.firstFrames.size(), 1u);
    EXPECT_DOUBLE_EQ(events.firstFrames[0], 10.0);
    EXPECT_TRUE(events.stops.empty());
    const auto stats = session.stats();
    EXPECT_EQ(stats.framesWritten, 2);
    EXPECT_EQ(stats.idleFrames, 2);

    const auto p = probe(file);
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].at("codec_name"), "h264");
    EXPECT_EQ(p[0].at("nb_read_frames"), "2");
    EXPECT_NEAR(number(p[0], "start_time"), 0.0, 1e-6);
    EXPECT_EQ(p[1].at("codec_name"), "aac");
    EXPECT_EQ(p[1].at("channels"), "1");
    EXPECT_NEAR(number(p[0], "format.duration"), 2.5 + 1.0 / 60, 0.03);
}

TEST(CaptureSessionSamples, StopWithoutAFrameAnswersFalseAndLeavesNoMovie) {
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    {
        CaptureSession session(file, 64, 64, true, true);
        session.queue()->sync(
            [&] { session.handleSample(frameAt(1.0, int(FrameStatus::idle)), StreamOutputType::screen); });
        EXPECT_FALSE(session.stop());
    }
    EXPECT_FALSE(fs::exists(file));
    // A second session may then use the same place.
    CaptureSession again(file, 64, 64, false, false);
    EXPECT_FALSE(again.stop());
}

TEST(CaptureSessionSamples, AnUnwritablePlaceIsAReadableError) {
    try {
        CaptureSession session("/nonexistent-folder/screen.mov", 64, 64, false, false);
        FAIL() << "expected an error";
    } catch (const MediaError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

// Sound that stops arriving while the recording runs (a sound server that stalls without going
// away) is noticed, the track is kept in step with silence up to the end, and the recording's
// notice says when the sound went missing.
TEST(CaptureSessionSamples, SoundThatStopsArrivingIsNoticedAndFilledWithSilence) {
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    CaptureSession session(file, 64, 64, true, false);
    const int complete = int(FrameStatus::complete);
    session.queue()->sync([&] {
        session.handleSample(frameAt(1.0, complete), StreamOutputType::screen);
        for (int i = 0; i < 100; ++i) session.handleSample(soundAt(1.0 + i * 0.01, 2), StreamOutputType::audio);
        // Four frames a second: few enough that the encoder's real-time queue never drops one.
        for (int f = 1; f <= 12; ++f) {
            const double t = 1.0 + f / 4.0;
            session.handleSample(frameAt(t, complete, 0xff000000u | std::uint32_t(f * 2000)), StreamOutputType::screen);
            session.keepAlive(MediaTime::fromSeconds(t, 1'000'000'000));
        }
    });
    EXPECT_TRUE(session.stop());
    const auto stats = session.stats();
    ASSERT_TRUE(stats.systemSoundStalledAt.has_value());
    EXPECT_NEAR(*stats.systemSoundStalledAt, 1.0, 0.02);
    EXPECT_FALSE(stats.microphoneStalledAt.has_value());
    ASSERT_TRUE(session.notice().has_value());
    EXPECT_EQ(*session.notice(),
              "The computer's sound stopped arriving 1.0 seconds into the recording; the recording is silent where "
              "it is missing.");

    const auto p = probe(file);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_NEAR(number(p[1], "duration"), number(p[0], "duration"), 0.05) << "the sound lasts as long as the picture";
}

// Sound that keeps arriving says nothing.
TEST(CaptureSessionSamples, SoundThatKeepsArrivingIsNoNotice) {
    test::TempFolder dir;
    CaptureSession session(dir / "screen.mov", 64, 64, true, false);
    session.queue()->sync([&] {
        session.handleSample(frameAt(1.0, int(FrameStatus::complete)), StreamOutputType::screen);
        for (int i = 0; i < 300; ++i) {
            session.handleSample(soundAt(1.0 + i * 0.01, 2), StreamOutputType::audio);
            session.keepAlive(MediaTime::fromSeconds(1.0 + i * 0.01, 1'000'000'000));
        }
    });
    EXPECT_TRUE(session.stop());
    EXPECT_FALSE(session.stats().systemSoundStalledAt.has_value());
    EXPECT_FALSE(session.notice().has_value());
}

// The movie's sound track `track` ("0:a:0") as mono samples at 48 kHz.
std::vector<float> soundOf(const fs::path& file, const char* track) {
    const std::string pcm =
        run("ffmpeg -v error -i '" + file.string() + "' -map " + track + " -ac 1 -ar 48000 -f f32le - 2>/dev/null");
    std::vector<float> samples(pcm.size() / sizeof(float));
    std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(float));
    return samples;
}

// Seconds from the start of `samples` to the first one that is not silence.
double firstSound(const std::vector<float>& samples) {
    std::size_t first = 0;
    while (first < samples.size() && std::fabs(samples[first]) < 0.02f) ++first;
    return double(first) / 48000;
}

// A sound server may deliver its first sound seconds after the capture began (one that renders an
// idle output in blocks of two seconds does), stamped with when it was captured. The picture has
// run all the while; such sound is written from time zero and is no stall. Sound that never comes
// is reported all the same, as missing from the start.
struct LateSoundCase {
    const char* name;
    std::optional<double> arrivesAfter;  // seconds after the first frame; absent: never
    std::optional<double> stalledAt;     // expected on both tracks
    const char* notice;
};

void PrintTo(const LateSoundCase& c, std::ostream* os) { *os << c.name; }

class CaptureSessionLateSound : public ::testing::TestWithParam<LateSoundCase> {};

TEST_P(CaptureSessionLateSound, FirstSoundMayComeLateButNotNever) {
    const LateSoundCase& c = GetParam();
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    CaptureSession session(file, 64, 64, true, true);
    const int complete = int(FrameStatus::complete);
    const double zero = 1.0;
    double heardTo = zero - 0.05;  // the sound captures began just before the first frame
    session.queue()->sync([&] {
        // Four frames a second for six seconds: few enough that the encoder's real-time queue
        // never drops one.
        for (int f = 0; f <= 24; ++f) {
            const double t = zero + f / 4.0;
            session.handleSample(frameAt(t, complete, 0xff000000u | std::uint32_t(f * 2000)), StreamOutputType::screen);
            if (c.arrivesAfter && t >= zero + *c.arrivesAfter) {
                // Everything captured by now comes at once, in 10 ms chunks.
                for (; heardTo + 0.01 <= t; heardTo += 0.01) {
                    session.handleSample(toneAt(heardTo, 2, 480), StreamOutputType::audio);
                    session.handleSample(toneAt(heardTo, 1, 480), StreamOutputType::microphone);
                }
            }
            session.keepAlive(MediaTime::fromSeconds(t, 1'000'000'000));
        }
    });
    ASSERT_TRUE(session.stop());
    const auto stats = session.stats();
    EXPECT_EQ(stats.systemSoundStalledAt, c.stalledAt);
    EXPECT_EQ(stats.microphoneStalledAt, c.stalledAt);
    EXPECT_EQ(session.notice().value_or(""), c.notice);
    if (c.arrivesAfter) {
        // Nothing of the late block is lost: the sound runs from time zero as far as the picture.
        // (The picture is six seconds long unless a busy machine kept the encoder from its last
        // frames, which are then dropped and the movie ends sooner.)
        const auto streams = probe(file);
        ASSERT_FALSE(streams.empty());
        const double picture = number(streams[0], "duration");
        EXPECT_GT(picture, 5.0);
        for (const char* track : {"0:a:0", "0:a:1"}) {
            SCOPED_TRACE(track);
            const std::vector<float> samples = soundOf(file, track);
            EXPECT_NEAR(double(samples.size()) / 48000, picture, 0.05);
            // The encoder's own delay is one frame of 1024 samples (0.021 s).
            EXPECT_LE(firstSound(samples), 0.03) << "the first sound is " << firstSound(samples) << " s in";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, CaptureSessionLateSound,
    ::testing::Values(LateSoundCase{"FirstSoundTwoSecondsLate", 2.0, std::nullopt, ""},
                      LateSoundCase{"FirstSoundThreeAndAHalfSecondsLate", 3.5, std::nullopt, ""},
                      LateSoundCase{"NoSoundEver", std::nullopt, 0.0,
                                    "The computer's sound stopped arriving 0.0 seconds into the recording; the "
                                    "recording is silent where it is missing. The microphone's sound stopped "
                                    "arriving 0.0 seconds into the recording; the recording is silent where it is "
                                    "missing."}),
    [](const auto& info) { return std::string(info.param.name); });


// Sound heard before the first frame fixes time zero is kept from zero on, so the movie's sound
// begins with its picture: here the sound comes in tenths of a second and the first frame falls
// in the middle of one, which arrives before the frame. Were it left out, the movie's sound would
// begin with the next one, 0.05 s in.
TEST(CaptureSessionSamples, SoundHeardJustBeforeTheFirstFrameBeginsTheMovie) {
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    CaptureSession session(file, 64, 64, true, false);
    const auto tone = [](double from) { return toneAt(from, 2, 4800); };
    const int complete = int(FrameStatus::complete);
    session.queue()->sync([&] {
        session.handleSample(tone(0.95), StreamOutputType::audio);
        for (int k = 0; k < 10; ++k) {
            for (int f = 0; f < 3; ++f)
                session.handleSample(frameAt(1.0 + k * 0.1 + f / 30.0, complete), StreamOutputType::screen);
            session.handleSample(tone(1.05 + k * 0.1), StreamOutputType::audio);
        }
    });
    ASSERT_TRUE(session.stop());
    const std::vector<float> samples = soundOf(file, "0:a:0");
    ASSERT_GT(samples.size(), 24000u);
    // The encoder's own delay is one frame of 1024 samples (0.021 s).
    EXPECT_LE(firstSound(samples), 0.03) << "the first sound is " << firstSound(samples) << " s in";
}

using CaptureSessionLive = test::OwnXDisplay;

// With a tone playing throughout, the movie's sound begins with its picture: the sound capture
// runs before the first frame fixes time zero, so both sound tracks begin at time zero and carry
// the tone. (Whether the tone reaches the server's monitor without a gap depends on the machine's
// load; that what was heard just before time zero is kept from zero on is shown above with sound
// made by the test.)
TEST_F(CaptureSessionLive, SoundStartsAtTimeZero) {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server";
    test::TestTone tone(440);
    ASSERT_TRUE(tone.playing());
    test::XTestWindow win(0, 0, 320, 240);
    win.fill(0x336699);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    const auto size = capturePixelSize(320, 240, 1);
    CaptureSession session(file, size.width, size.height, true, true);
    auto cfg = recordingStreamConfiguration(size, true, true);
    cfg.sourceRect = ScreenRect{0, 0, 320, 240};
    session.start(ContentFilter::display(mainDisplay()), cfg);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(session.stop());

    const auto streams = probe(file);
    ASSERT_EQ(streams.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(number(streams[i], "start_time"), 0.0, 1e-3);
        EXPECT_NEAR(number(streams[i], "duration"), number(streams[0], "duration"), 0.1);
    }
    for (const char* track : {"0:a:0", "0:a:1"}) {
        SCOPED_TRACE(track);
        const std::vector<float> samples = soundOf(file, track);
        ASSERT_GT(samples.size(), 48000u);
        EXPECT_LT(firstSound(samples), double(samples.size()) / 48000) << "the tone is heard";
    }
}

// The whole road: a display with changing content, the computer's sound and the microphone.
TEST_F(CaptureSessionLive, ThreeSecondDisplayRecording) {
    const bool sound = std::getenv("PULSE_SERVER") != nullptr;
    test::TestTone tone;
    test::XTestWindow win(100, 100, 640, 360);
    win.animate(30);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    const auto display = mainDisplay();
    const auto size = capturePixelSize(display.frame.width, display.frame.height, display.pointPixelScale);
    CaptureSession session(file, size.width, size.height, sound, sound);
    Events events;
    events.attach(session);
    const double before = hostNow();
    session.start(ContentFilter::display(display), recordingStreamConfiguration(size, sound, sound));
    // The start returns once the sound runs; the first frame, time zero, follows at once.
    const double started = hostNow();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(session.stop());
    win.stopAnimation();

    const auto stats = session.stats();
    ASSERT_EQ(events.firstFrames.size(), 1u);
    EXPECT_EQ(stats.firstFrameTime, events.firstFrames[0]);
    EXPECT_GE(events.firstFrames[0], before);
    EXPECT_LT(events.firstFrames[0], started + 0.5);
    EXPECT_GT(stats.framesWritten, 45) << stats.framesOffered << " offered, " << stats.framesDropped << " dropped";
    EXPECT_TRUE(events.stops.empty());

    const auto p = probe(file);
    ASSERT_FALSE(p.empty());
    const auto& v = p[0];
    EXPECT_EQ(v.at("codec_type"), "video");
    EXPECT_EQ(v.at("codec_name"), "h264");
    EXPECT_EQ(v.at("profile"), "High");
    EXPECT_EQ(v.at("width"), "1920");
    EXPECT_EQ(v.at("height"), "1080");
    EXPECT_NEAR(number(v, "start_time"), 0.0, 1e-6);
    EXPECT_NEAR(number(p[0], "format.duration"), 3.0, 0.35);
    if (sound) {
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[1].at("codec_name"), "aac");
        EXPECT_EQ(p[1].at("channels"), "2");
        EXPECT_EQ(p[1].at("sample_rate"), "48000");
        EXPECT_EQ(p[2].at("codec_name"), "aac");
        EXPECT_EQ(p[2].at("channels"), "1");
    } else {
        EXPECT_EQ(p.size(), 1u);
    }
}

// Threads of other processes that are ready to run at this process's priority or above, per
// processor, over half a second. Niced work (a build beside the tests) yields to this test almost
// entirely, and the one-minute load average would still count the tests that ran before this one
// had the machine to itself, so neither is counted.
double competingThreadsPerCpu() {
    const int ownNice = getpriority(PRIO_PROCESS, 0);
    const std::string self = std::to_string(getpid());
    constexpr int looks = 10;
    int competing = 0;
    for (int look = 0; look < looks; ++look) {
        std::error_code ec;
        for (const auto& process : fs::directory_iterator("/proc", ec)) {
            const std::string pid = process.path().filename();
            if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code taskError;
            for (const auto& task : fs::directory_iterator(process.path() / "task", taskError)) {
                FILE* f = std::fopen((task.path() / "stat").c_str(), "r");
                if (!f) continue;
                char buf[1024];
                const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                std::fclose(f);
                buf[n] = 0;
                // The name in parentheses may hold spaces; the fields after it are plain: state
                // first, nice the sixteenth after it.
                const char* rest = std::strrchr(buf, ')');
                if (!rest) continue;
                char state = 0;
                long nice = 0;
                if (std::sscanf(rest + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld",
                                &state, &nice) == 2 &&
                    state == 'R' && nice <= ownNice)
                    ++competing;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return double(competing) / looks / double(usableCpus());
}

// A full-HD screen that changes every frame (bands across it and a block of random pixels) is
// recorded frame for frame: the movie holds as many frames as its length at 60 a second allows.
// Nothing here is timed, but the painter and the encoder need their share of the machine, so the
// test does not run beside more ready threads of its own priority than there are processors, before
// or during the recording.
TEST_F(CaptureSessionLive, ABusyScreenIsRecordedFrameForFrame) {
    if (const double load = competingThreadsPerCpu(); load > 1.0)
        GTEST_SKIP() << "the machine is overloaded (" << load << " threads of this priority ready to run per processor)";
    test::XTestWindow bands(0, 0, 1920, 1080);
    test::XTestWindow block(720, 405, 480, 270);
    // Twice the capture rate, so that a painter a little late still changes the screen every frame.
    bands.animate(120);
    block.animate(120, true);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    const auto display = mainDisplay();
    const auto size = capturePixelSize(display.frame.width, display.frame.height, display.pointPixelScale);
    CaptureSession session(file, size.width, size.height, false, false);
    session.start(ContentFilter::display(display), recordingStreamConfiguration(size, false, false));
    // The machine is looked at while the recording runs too: work of this priority that starts
    // meanwhile (a benchmark beside a niced test run) skips the test as it would have before.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    double during = 0;
    int looks = 0;
    while (std::chrono::steady_clock::now() < end) {
        during += competingThreadsPerCpu();
        ++looks;
    }
    ASSERT_TRUE(session.stop());
    bands.stopAnimation();
    block.stopAnimation();
    if (const double load = during / std::max(looks, 1); load > 1.0)
        GTEST_SKIP() << "the machine was overloaded while recording (" << load
                     << " threads of this priority ready to run per processor)";

    const auto stats = session.stats();
    const auto p = probe(file);
    ASSERT_FALSE(p.empty());
    const double frames = number(p[0], "nb_read_frames");
    const double allowed = number(p[0], "format.duration") * 60;
    // Idle frames are frame times in which the painters changed nothing; the rest of a shortfall
    // are frame times the grab fell behind in.
    EXPECT_GE(frames, 0.98 * allowed) << stats.framesOffered << " offered, " << stats.framesDropped << " dropped, "
                                      << stats.idleFrames << " idle";
    EXPECT_LE(double(stats.framesDropped), 0.02 * double(stats.framesOffered));
}

// A still screen's one picture is written again every half second, so that the movie keeps up with
// the clock (a killed recording keeps the time it ran), and lasts until the stop.
TEST_F(CaptureSessionLive, AStillScreenRepeatsItsFirstFrameUntilTheStop) {
    test::XTestWindow win(100, 100, 200, 200);
    win.fill(0x884422);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    const auto size = capturePixelSize(640, 360, 1);
    CaptureSession session(file, size.width, size.height, false, false);
    Events events;
    events.attach(session);
    auto cfg = recordingStreamConfiguration(size, false, false);
    cfg.sourceRect = ScreenRect{0, 0, 640, 360};
    // Through the asynchronous forms, as the recording controller calls them.
    std::promise<std::optional<MediaError>> started;
    session.start(ContentFilter::display(mainDisplay()), cfg,
                  [&](std::optional<MediaError> e) { started.set_value(e); });
    EXPECT_FALSE(started.get_future().get().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::promise<bool> stopped;
    session.stop([&](bool completed) { stopped.set_value(completed); });
    EXPECT_TRUE(stopped.get_future().get());
    const auto stats = session.stats();
    EXPECT_EQ(stats.framesWritten, 1);
    EXPECT_GE(stats.framesRepeated, 1);
    EXPECT_LE(stats.framesRepeated, 2);
    EXPECT_EQ(events.firstFrames.size(), 1u);
    const auto p = probe(file);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].at("nb_read_frames"), std::to_string(1 + stats.framesRepeated));
    // The last picture is held until the stop: the movie lasts as long as the recording ran.
    EXPECT_GT(number(p[0], "format.duration"), 0.7);
}

struct AreaCase {
    const char* name;
    ScreenRect area;       // display points, as chosen
    PixelSize expected;    // by the clipping and sizing rule
    int windowX, windowY;  // a coloured window on screen
    int probeX, probeY;    // where it shows in the movie
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

using CaptureSessionArea = test::OwnXDisplayWithParam<AreaCase>;

TEST_P(CaptureSessionArea, IsClippedAndSizedByTheStreamRule) {
    const auto& c = GetParam();
    test::XTestWindow win(c.windowX, c.windowY, 60, 60);
    win.fill(0x22aa44);
    const auto display = mainDisplay();
    const ScreenRect clipped = c.area.intersected({0, 0, display.frame.width, display.frame.height});
    const auto size = capturePixelSize(clipped.width, clipped.height, display.pointPixelScale);
    EXPECT_EQ(size, c.expected);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    CaptureSession session(file, size.width, size.height, false, false);
    auto cfg = recordingStreamConfiguration(size, false, false);
    cfg.sourceRect = clipped;
    session.start(ContentFilter::display(display), cfg);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(session.stop());
    const auto p = probe(file);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].at("width"), std::to_string(c.expected.width));
    EXPECT_EQ(p[0].at("height"), std::to_string(c.expected.height));
    EXPECT_TRUE(near(firstFramePixel(file, c.expected.width, c.expected.height, c.probeX, c.probeY), 0x22aa44));
}

INSTANTIATE_TEST_SUITE_P(Areas, CaptureSessionArea,
                         ::testing::Values(
                             // 100 x 100 points whose corner lies 70 points inside the right edge: 70 x 100.
                             AreaCase{"ClippedAtTheRightEdge", {1850, 500, 100, 100}, {70, 100}, 1860, 520, 40, 50},
                             // An odd width is rounded to an even number of pixels.
                             AreaCase{"OddWidth", {200, 300, 301, 200}, {302, 200}, 300, 350, 130, 80}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureSessionLive, StopBeforeTheFirstFrameAnswersFalse) {
    // A window's first frame waits a moment for the window to repaint: stopping at once finds none.
    test::XTestWindow win(100, 100, 300, 200);
    const CapturableWindow* w = nullptr;
    const auto content = getShareableContent(true, true);
    for (const auto& each : content.windows)
        if (each.windowID == win.id()) w = &each;
    ASSERT_NE(w, nullptr);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    CaptureSession session(file, 300, 200, false, false);
    Events events;
    events.attach(session);
    session.start(ContentFilter::desktopIndependentWindow(*w), recordingStreamConfiguration({300, 200}, false, false));
    EXPECT_FALSE(session.stop());
    EXPECT_TRUE(events.firstFrames.empty());
    EXPECT_FALSE(fs::exists(file));
}

// A window recording, with and without a window manager; closing the window stops the stream and
// keeps what was recorded.
class CaptureSessionWindow : public test::OwnXDisplayWithParam<bool> {};

TEST_P(CaptureSessionWindow, RecordsTheWindowUntilItCloses) {
    std::optional<test::WindowManager> wm;
    if (GetParam()) {
        wm.emplace();
        if (!wm->running()) GTEST_SKIP() << "openbox did not start";
    }
    auto win = std::make_unique<test::XTestWindow>(200, 150, 320, 240, "Recorded window");
    win->animate(30);
    // A window manager lists a new window once it has taken it in, which on a busy machine comes
    // a while after the window is shown.
    ShareableContent content;
    const CapturableWindow* w = nullptr;
    pollFor(
        [&] {
            content = getShareableContent(true, true);
            for (const auto& each : content.windows)
                if (each.windowID == win->id()) w = &each;
            return w != nullptr;
        },
        10, std::chrono::milliseconds(20));
    ASSERT_NE(w, nullptr) << "the window was never listed";
    const auto size = capturePixelSize(w->frame.width, w->frame.height, 1);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    CaptureSession session(file, size.width, size.height, false, false);
    Events events;
    events.attach(session);
    session.start(ContentFilter::desktopIndependentWindow(*w), recordingStreamConfiguration(size, false, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    win->destroy();
    pollFor(
        [&] {
            std::lock_guard lock(events.mutex);
            return !events.stops.empty();
        },
        3, std::chrono::milliseconds(10));
    EXPECT_TRUE(session.stop());
    {
        std::lock_guard lock(events.mutex);
        ASSERT_EQ(events.stops.size(), 1u);
        EXPECT_EQ(events.stops[0], "The captured window was closed.");
    }
    const auto p = probe(file);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].at("width"), std::to_string(size.width));
    EXPECT_EQ(p[0].at("height"), std::to_string(size.height));
    EXPECT_GT(number(p[0], "format.duration"), 0.5);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, CaptureSessionWindow, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Openbox" : "None"); });

// The recording driver killed mid-way leaves a movie that plays up to its last fragment.
TEST_F(CaptureSessionLive, AKilledRecordingLeavesAPlayableMovie) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "corvella-record";
    if (!fs::exists(tool)) GTEST_SKIP() << "corvella-record is not built";
    test::XTestWindow win(0, 0, 800, 600);
    win.animate(30, true);
    test::TempFolder dir;
    const auto file = dir / "screen.mov";
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(tool.c_str(), "corvella-record", "--out", file.c_str(), "--area", "0,0,800,600", "--seconds", "30",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    win.stopAnimation();
    ASSERT_TRUE(fs::exists(file));

    const auto p = probe(file);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].at("codec_name"), "h264");
    EXPECT_GE(std::stoi(p[0].at("nb_read_frames")), 30);
    int rc = 0;
    const std::string errors = run("ffmpeg -v error -i '" + file.string() + "' -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0) << errors;
}

}  // namespace
}  // namespace cvl
