// Times the two waits a user sees around a recording made through the recording controller: from
// pressing "Start recording" (no countdown) to the first frame written into the movie, and from the
// stop to the project saved in the store. Records 1920x1080 of constantly changing content.
//
//   bench_recorder [--seconds S]      (default 60)
//
// It starts its own Xvfb and a painter process that redraws the whole screen 60 times a second.
// Sound is recorded when a PulseAudio server is reachable through PULSE_SERVER.

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "../../tests/support/PrivateXServer.h"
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

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::cerr << "usage: bench_recorder [--seconds S]\n";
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

        const double pressed = cvl::hostNow();
        [[maybe_unused]] auto start = recorder.start(store);
        runUntil([&] { return !recorder.starting() && recorder.firstFrameTime().has_value(); }, 10);
        if (!recorder.phase().isRecording() || !recorder.firstFrameTime()) {
            std::cerr << "bench_recorder: the recording did not start: " << recorder.message().toStdString() << "\n";
            rc = 1;
        } else {
            const double firstFrame = *recorder.firstFrameTime();
            runUntil([] { return false; }, seconds);
            const double stopped = cvl::hostNow();
            [[maybe_unused]] auto stop = recorder.stop();
            runUntil([&] { return recorder.phase().isIdle(); }, 120);
            const double listed = cvl::hostNow();
            store.flushSaves();
            const double written = cvl::hostNow();
            if (store.projects().empty()) {
                std::cerr << "bench_recorder: no project: " << recorder.message().toStdString() << "\n";
                rc = 1;
            } else {
                const auto& p = store.projects().front();
                std::printf("recording           %.0fx%.0f, %.1f s, sound %s\n", p.meta.width, p.meta.height,
                            p.meta.duration, sound ? "on" : "off");
                std::printf("start to 1st frame  %.3f s   (goal <= 0.5 s)\n", firstFrame - pressed);
                std::printf("stop to saved       %.3f s   (goal <= 1.5 s; project listed and selected)\n",
                            saved - stopped);
                std::printf("stop to idle        %.3f s   (main window back)\n", listed - stopped);
                std::printf("stop to file        %.3f s   (project.json on disk)\n", written - stopped);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    xvfb.stop();
    return rc;
}
