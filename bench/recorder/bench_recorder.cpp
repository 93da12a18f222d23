// Times the two waits a user sees around a recording made through the recording controller: from
// pressing "Start recording" (no countdown) to the first frame written into the movie, and from the
// stop to the project saved in the store; and where each sound track of the movie begins against
// its first frame (the sound is kept from time zero, so it should begin there). Records 1920x1080 of
// constantly changing content, `--starts` times.
//
//   bench_recorder [--seconds S] [--starts N] [--tone]      (defaults: 2 seconds, 20 starts)
//
// The movie's sound tracks begin at time zero even when the sound server's first delivery comes
// later (the gap is written as silence). With --tone a tone plays throughout (test/TestTone.h), and
// the bench also prints where the tone is first heard in each track: the sound actually captured.
//
// It starts its own Xvfb and a painter process that redraws the whole screen 60 times a second.
// Sound and microphone are recorded when a PulseAudio server is reachable through PULSE_SERVER.

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <thread>

#include <algorithm>
#include <vector>

#include "../../tests/support/Ffprobe.h"
#include "../../tests/support/PrivateXServer.h"
#include "../../tests/support/TestTone.h"
#include "../../tests/support/XTestWindow.h"
#include "platform/HostClock.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"

namespace {

// Runs the main loop until `done` holds or `seconds` pass; answers done().
bool runUntil(const std::function<bool()>& done, double seconds) {
    const double until = cvl::hostNow() + seconds;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || cvl::hostNow() > until) loop.quit();
    });
    poll.start(1);
    if (!done()) loop.exec();
    return done();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Seconds from the first frame to the start of each sound track (the computer's sound, then the
// microphone), as ffprobe reads the movie.
std::vector<double> soundStarts(const std::filesystem::path& movie) {
    std::vector<double> out;
    double video = 0;
    for (const auto& s : cvl::test::probeMovie(movie)) {
        const auto t = s.find("start_time");
        if (t == s.end() || t->second == "N/A") continue;
        if (s.at("codec_type") == "video") video = std::atof(t->second.c_str());
    }
    for (const auto& s : cvl::test::probeMovie(movie)) {
        const auto t = s.find("start_time");
        if (s.at("codec_type") != "audio" || t == s.end() || t->second == "N/A") continue;
        out.push_back(std::atof(t->second.c_str()) - video);
    }
    return out;
}

// Seconds from the start of sound track `track` ("0:a:0") to its first sample that is not silence;
// -1 when it is silent throughout.
double firstHeard(const std::filesystem::path& movie, const char* track) {
    const std::string command = "ffmpeg -v error -i '" + movie.string() + "' -map " + track +
                                " -ac 1 -ar 48000 -f f32le - 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    float buffer[4096];
    std::size_t n = 0, index = 0;
    double at = -1;
    while (at < 0 && (n = fread(buffer, sizeof(float), 4096, p)) > 0) {
        for (std::size_t i = 0; i < n && at < 0; ++i)
            if (std::fabs(buffer[i]) >= 0.02f) at = double(index + i) / 48000;
        index += n;
    }
    pclose(p);
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int starts = 20;
    bool withTone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--starts" && i + 1 < argc) {
            starts = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--tone") {
            withTone = true;
        } else {
            std::cerr << "usage: bench_recorder [--seconds S] [--starts N] [--tone]\n";
            return 2;
        }
    }

    cvl::test::PrivateXServer xvfb;
    if (!xvfb.ok()) {
        std::cerr << "bench_recorder: Xvfb did not start\n";
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    const pid_t painter = fork();
    if (painter == 0) {
        cvl::test::XTestWindow screen(0, 0, 1920, 1080, "Bench bands");
        screen.animate(60, false);
        cvl::test::XTestWindow block(720, 405, 480, 270, "Bench noise");
        block.animate(60, true);
        for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    int rc = 0;
    {
        QApplication app(argc, argv);
        const std::filesystem::path root =
            std::filesystem::temp_directory_path() / ("recorder-bench-" + std::to_string(getpid()));
        cvl::ProjectStore store(root);
        cvl::RecorderPlatform platform = cvl::RecorderPlatform::system();
        platform.showMainWindow = [] {};
        cvl::Recorder recorder(std::move(platform));
        const bool sound = std::getenv("PULSE_SERVER") != nullptr;
        cvl::RecordOptions o;
        o.countdown = 0;
        o.microphone = sound;
        o.systemAudio = sound;
        o.webcam = false;
        recorder.setOptions(o);

        [[maybe_unused]] auto listing = recorder.loadContent();
        runUntil([&] { return !recorder.loading(); }, 10);

        double saved = 0;
        QObject::connect(&store, &cvl::ProjectStore::projectsChanged, &store, [&] { saved = cvl::hostNow(); });

        std::vector<double> firstFrames, stopsToSaved, stopsToIdle, stopsToFile, systemSound, microphone;
        std::vector<double> heard[2];
        std::unique_ptr<cvl::test::TestTone> tone;
        if (withTone && sound) tone = std::make_unique<cvl::test::TestTone>();
        for (int run = 0; run < starts && rc == 0; ++run) {
            const double pressed = cvl::hostNow();
            [[maybe_unused]] auto start = recorder.start(store);
            runUntil([&] { return !recorder.starting() && recorder.firstFrameTime().has_value(); }, 10);
            if (!recorder.phase().isRecording() || !recorder.firstFrameTime()) {
                std::cerr << "bench_recorder: the recording did not start: " << recorder.message().toStdString()
                          << "\n";
                rc = 1;
                break;
            }
            const double firstFrame = *recorder.firstFrameTime();
            const std::filesystem::path movie = *recorder.recordingFolder() / "screen.mov";
            runUntil([] { return false; }, seconds);
            const double stopped = cvl::hostNow();
            [[maybe_unused]] auto stop = recorder.stop();
            runUntil([&] { return recorder.phase().isIdle(); }, 120);
            const double listed = cvl::hostNow();
            store.flushSaves();
            const double written = cvl::hostNow();
            if (store.projects().size() != std::size_t(run + 1)) {
                std::cerr << "bench_recorder: no project: " << recorder.message().toStdString() << "\n";
                rc = 1;
                break;
            }
            firstFrames.push_back(firstFrame - pressed);
            stopsToSaved.push_back(saved - stopped);
            stopsToIdle.push_back(listed - stopped);
            stopsToFile.push_back(written - stopped);
            const std::vector<double> sound = soundStarts(movie);
            if (sound.size() > 0) systemSound.push_back(sound[0]);
            if (sound.size() > 1) microphone.push_back(sound[1]);
            std::printf("start %2d: 1st frame %.3f s", run + 1, firstFrame - pressed);
            for (double s : sound) std::printf(", sound from %+.3f s", s);
            if (tone) {
                for (int k = 0; k < 2; ++k) {
                    heard[k].push_back(firstHeard(movie, k == 0 ? "0:a:0" : "0:a:1"));
                    std::printf(", tone heard from %+.3f s", heard[k].back());
                }
            }
            std::printf("\n");
        }
        if (rc == 0) {
            const auto& p = store.projects().front();
            std::printf("recording           %.0fx%.0f, %.1f s each, %d starts, sound %s\n", p.meta.width,
                        p.meta.height, seconds, starts, sound ? "and microphone on" : "off");
            std::printf("start to 1st frame  median %.3f s, worst %.3f s   (goal <= 0.3 s median, <= 0.5 s worst)\n",
                        median(firstFrames), worst(firstFrames));
            if (sound) {
                std::printf("system sound from   median %+.3f s, worst %+.3f s of time zero   (goal within 0.05 s)\n",
                            median(systemSound), worst(systemSound));
                std::printf("microphone from     median %+.3f s, worst %+.3f s of time zero   (goal within 0.05 s)\n",
                            median(microphone), worst(microphone));
            }
            if (tone) {
                std::printf("system tone heard   median %+.3f s, worst %+.3f s of time zero\n", median(heard[0]),
                            worst(heard[0]));
                std::printf("microphone heard    median %+.3f s, worst %+.3f s of time zero\n", median(heard[1]),
                            worst(heard[1]));
            }
            std::printf("stop to saved       median %.3f s, worst %.3f s   (goal <= 1.5 s; project listed and selected)\n",
                        median(stopsToSaved), worst(stopsToSaved));
            std::printf("stop to idle        median %.3f s   (main window back)\n", median(stopsToIdle));
            std::printf("stop to file        median %.3f s   (project.json on disk)\n", median(stopsToFile));
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    xvfb.stop();
    return rc;
}
