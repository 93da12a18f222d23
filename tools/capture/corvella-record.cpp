// corvella-record: records a display, an area of a display or one window into a movie for a given
// time, the way a recording does, and prints what happened as JSON.
//
//   corvella-record --out FILE [--display ID | --window ID] [--area X,Y,W,H] [--seconds S]
//                   [--sound] [--microphone] [--pointer] [--webcam FILE [--camera default|test]]
//   corvella-record --list
//
// Defaults: the primary display, all of it, for 3 seconds, without sound, microphone, pointer log
// or webcam; --camera default is the first camera. --list prints the displays and windows that can
// be recorded, with the numbers --display and --window take: {"displays": [{"id", "name",
// "frame": [x, y, w, h], "scale", "primary"}], "windows": [{"id", "title", "application", "frame"}]}.
// --area is in points of the display (origin at its top-left corner) and is clipped to it.
// Ctrl-C (SIGINT) or SIGTERM end the recording early and still finish the movie. Output:
// {"file", "completed", "width", "height", "firstFrameTime", "framesOffered", "framesWritten",
// "framesDropped", "framesRepeated", "notice", "stopReason"}; "notice" says when sound went missing.
//
// --pointer logs the pointer, clicks and key presses while recording and adds "region" and
// "pointer": {"cursor": [{t, x, y}], "clicks": [{id, t, x, y, right}], "keys": [t]}, in seconds
// from the first frame and fractions of the captured region, written as the project file writes
// them. --webcam records the camera into FILE (which must not exist), started before the screen as
// a recording does; --camera test uses FFmpeg's test picture instead of the default camera. It adds
// "webcamStarted" (whether the camera file began), "webcamStart" (its host-clock seconds) and
// "webcamOffset" (that minus firstFrameTime).


#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/qtestsupport_core.h>
#include <QCoreApplication>

#include "capture/CaptureSession.h"
#include "capture/PointerLogger.h"
#include "capture/WebcamRecorder.h"
#include "media/Asset.h"
#include "media/MediaLog.h"
#include "model/ProjectJson.h"
#include "platform/HostClock.h"
#include "platform/Screens.h"

namespace {

using cvl::ScreenRect;

std::atomic<bool> interrupted{false};
void onSignal(int) { interrupted = true; }

struct Options {
    std::string out;
    std::optional<std::uint32_t> display;
    std::optional<std::uint32_t> window;
    std::optional<ScreenRect> area;
    double seconds = 3;
    bool sound = false;
    bool microphone = false;
    bool pointer = false;
    std::optional<std::string> webcam;
    bool testCamera = false;
    bool list = false;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "corvella-record: " << problem << "\n"
              << "usage: corvella-record --out FILE [--display ID | --window ID] [--area X,Y,W,H] [--seconds S]\n"
                 "                       [--sound] [--microphone] [--pointer] [--webcam FILE [--camera default|test]]\n"
                 "       corvella-record --list\n"
                 "  --display ID    a display of --list (default: the primary display)\n"
                 "  --window ID     a window of --list instead of a display\n"
                 "  --area X,Y,W,H  a part of the display, in its points (default: all of it)\n"
                 "  --seconds S     how long to record (default: 3); Ctrl-C or SIGTERM stop early and keep the movie\n"
                 "  --sound         the computer's sound    --microphone  the microphone    (default: neither)\n"
                 "  --pointer       log the pointer, clicks and keys (default: not)\n"
                 "  --webcam FILE   record the camera too; --camera default (the first camera) or test\n"
                 "  --list          print the displays and windows that can be recorded, as JSON\n";
    std::exit(2);
}

std::uint32_t parseId(const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(text, &used, 0);  // decimal or 0x hexadecimal
        if (used != text.size() || v > 0xffffffffUL) throw std::invalid_argument(text);
        return std::uint32_t(v);
    } catch (const std::exception&) {
        usage("not an identifier: " + text);
    }
}

ScreenRect parseRect(const std::string& text) {
    std::vector<double> v;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        try {
            std::size_t used = 0;
            v.push_back(std::stod(part, &used));
            if (used != part.size()) throw std::invalid_argument(part);
        } catch (const std::exception&) {
            usage("not a rectangle X,Y,W,H: " + text);
        }
    }
    if (v.size() != 4) usage("not a rectangle X,Y,W,H: " + text);
    return {v[0], v[1], v[2], v[3]};
}

Options parse(int argc, char** argv) {
    Options o;
    // Each option: whether it takes a value, and what it does with it. New options go here.
    const std::map<std::string, std::pair<bool, std::function<void(const std::string&)>>> table = {
        {"--out", {true, [&](const std::string& v) { o.out = v; }}},
        {"--display", {true, [&](const std::string& v) { o.display = parseId(v); }}},
        {"--window", {true, [&](const std::string& v) { o.window = parseId(v); }}},
        {"--area", {true, [&](const std::string& v) { o.area = parseRect(v); }}},
        {"--seconds",
         {true,
          [&](const std::string& v) {
              try {
                  o.seconds = std::stod(v);
              } catch (const std::exception&) {
                  usage("not a number of seconds: " + v);
              }
          }}},
        {"--sound", {false, [&](const std::string&) { o.sound = true; }}},
        {"--microphone", {false, [&](const std::string&) { o.microphone = true; }}},
        {"--pointer", {false, [&](const std::string&) { o.pointer = true; }}},
        {"--list", {false, [&](const std::string&) { o.list = true; }}},
        {"--webcam", {true, [&](const std::string& v) { o.webcam = v; }}},
        {"--camera",
         {true,
          [&](const std::string& v) {
              if (v != "default" && v != "test") usage("--camera is default or test, not " + v);
              o.testCamera = v == "test";
          }}},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto it = table.find(arg);
        if (it == table.end()) usage("unknown option " + arg);
        std::string value;
        if (it->second.first) {
            if (i + 1 >= argc) usage(arg + " needs a value");
            value = argv[++i];
        }
        it->second.second(value);
    }
    if (o.list) return o;
    if (o.out.empty()) usage("--out is required");
    if (o.window && (o.display || o.area)) usage("--window cannot be combined with --display or --area");
    if (!(o.seconds > 0)) usage("--seconds must be positive");
    return o;
}

// The filter, the captured region in global points and the stream configuration, as a recording
// chooses them.
struct Plan {
    cvl::ContentFilter filter;
    ScreenRect region;
    cvl::StreamConfiguration configuration;
};

Plan plan(const Options& o) {
    const auto content = cvl::getShareableContent(true, true);
    Plan p;
    std::optional<ScreenRect> sourceRect;
    double scale = 1;
    if (o.window) {
        const cvl::CapturableWindow* w = nullptr;
        for (const auto& each : content.windows)
            if (each.windowID == *o.window) w = &each;
        if (!w) throw std::runtime_error("Choose a window.");
        p.filter = cvl::ContentFilter::desktopIndependentWindow(*w);
        p.region = w->frame;
        scale = p.filter.pointPixelScale;
    } else {
        const cvl::CapturableDisplay* d = nullptr;
        for (const auto& each : content.displays)
            if (!o.display ? each.primary : each.displayID == *o.display) d = &each;
        if (!d) throw std::runtime_error("Choose a display.");
        p.filter = cvl::ContentFilter::display(*d);
        p.region = d->frame;
        scale = d->pointPixelScale;
        if (o.area) {
            if (o.area->width < 40 || o.area->height < 40) throw std::runtime_error("Choose the area first.");
            const ScreenRect clipped = o.area->intersected({0, 0, d->frame.width, d->frame.height});
            if (clipped.isEmpty() || clipped.width < 40 || clipped.height < 40)
                throw std::runtime_error("Choose the area again.");
            sourceRect = clipped;
            p.region = {clipped.x + d->frame.x, clipped.y + d->frame.y, clipped.width, clipped.height};
        }
    }
    const auto size = cvl::capturePixelSize(p.region.width, p.region.height, scale);
    p.configuration = cvl::recordingStreamConfiguration(size, o.sound, o.microphone);
    p.configuration.sourceRect = sourceRect;
    return p;
}

// Runs the main thread's event loop (the pointer logger's tick and monitors, the webcam's answers)
// until `done` answers true.
void runLoopUntil(const std::function<bool()>& done) {
    while (!QTest::qWaitFor(done, 60'000)) {}
}

// Written by the project file's writer, so the tool and the project never disagree on a form.
std::string pointerJson(const cvl::PointerLogger::Result& r) {
    cvl::JsonWriter j;
    j.beginObject();
    cvl::writeJson(j.key("cursor"), r.cursor);
    cvl::writeJson(j.key("clicks"), r.clicks);
    cvl::writeJson(j.key("keys"), r.keys);
    j.endObject();
    return j.take();
}

void writeRect(cvl::JsonWriter& j, double x, double y, double width, double height) {
    j.beginArray().value(x).value(y).value(width).value(height).endArray();
}

template <class T>
void writeOptional(cvl::JsonWriter& j, const std::optional<T>& v) {
    if (v)
        j.value(*v);
    else
        j.null();
}

// What --list prints: every display and window that can be recorded.
std::string contentJson() {
    const auto content = cvl::getShareableContent(true, true);
    cvl::JsonWriter j;
    j.beginObject().key("displays").beginArray();
    for (const auto& d : content.displays) {
        j.beginObject().key("id").value(std::int64_t(d.displayID)).key("name").value(d.name).key("frame");
        writeRect(j, d.frame.x, d.frame.y, d.frame.width, d.frame.height);
        j.key("scale").value(double(d.pointPixelScale)).key("primary").value(d.primary).endObject();
    }
    j.endArray().key("windows").beginArray();
    for (const auto& w : content.windows) {
        j.beginObject().key("id").value(std::int64_t(w.windowID)).key("title").value(w.title).key("application");
        if (w.owningApplication)
            j.value(w.owningApplication->applicationName);
        else
            j.null();
        j.key("frame");
        writeRect(j, w.frame.x, w.frame.y, w.frame.width, w.frame.height);
        j.endObject();
    }
    j.endArray().endObject();
    return j.take();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // The encoders' statistics and notices are not this tool's output.
    cvl::quietMediaLibraryLogs();
    if (options.list) {
        try {
            std::cout << contentJson() << std::endl;
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "corvella-record: " << e.what() << "\n";
            return 1;
        }
    }
    QCoreApplication app(argc, argv);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // Every member is written whole once its value is known, so a failure part-way still leaves
    // one JSON object to finish with the error.
    cvl::JsonWriter report;
    report.beginObject().key("file").value(options.out);
    try {
        const Plan p = plan(options);
        cvl::CaptureSession session(options.out, p.configuration.width, p.configuration.height, options.sound,
                                    options.microphone);
        std::mutex m;
        std::optional<std::string> stopReason;
        std::atomic<bool> stoppedByItself{false};
        session.onStop = [&](std::optional<cvl::MediaError> error) {
            std::lock_guard lock(m);
            stopReason = error ? error->what() : "the capture stopped";
            stoppedByItself = true;
        };
        std::unique_ptr<cvl::WebcamRecorder> webcam;
        if (options.webcam) {
            webcam = options.testCamera ? std::make_unique<cvl::WebcamRecorder>(cvl::CameraSource::testPattern())
                                        : std::make_unique<cvl::WebcamRecorder>();
            std::optional<bool> began;
            webcam->start(*options.webcam, [&](bool ok) { began = ok; });
            runLoopUntil([&] { return began.has_value(); });  // at most the recorder's time limit
            report.key("webcamStarted").value(*began);
            if (!*began) webcam.reset();
        }
        cvl::PointerLogger logger;
        if (options.pointer) logger.start();
        try {
            session.start(p.filter, p.configuration);
        } catch (...) {
            logger.stop();
            if (webcam) {
                bool ended = false;
                webcam->stop([&] { ended = true; });
                runLoopUntil([&] { return ended; });
            }
            throw;
        }
        const double until = cvl::hostNow() + options.seconds;
        runLoopUntil([&] { return cvl::hostNow() >= until || interrupted || stoppedByItself; });
        logger.stop();
        const bool completed = session.stop();
        const auto stats = session.stats();
        if (webcam) {
            bool ended = false;
            webcam->stop([&] { ended = true; });
            runLoopUntil([&] { return ended; });
            const auto start = webcam->started();
            writeOptional(report.key("webcamStart"), start);
            writeOptional(report.key("webcamOffset"), start && stats.firstFrameTime
                                                          ? std::optional<double>(*start - *stats.firstFrameTime)
                                                          : std::nullopt);
        }
        if (options.pointer) {
            writeRect(report.key("region"), p.region.x, p.region.y, p.region.width, p.region.height);
            double duration = 0;
            try {
                if (completed) duration = cvl::Asset::open(options.out)->duration().seconds();
            } catch (const std::exception&) {}
            const std::string pointer = stats.firstFrameTime && duration > 0
                                            ? pointerJson(logger.result(*stats.firstFrameTime, p.region, duration))
                                            : "null";
            report.key("pointer").raw(pointer);
        }
        report.key("completed").value(completed);
        report.key("width").value(std::int64_t(p.configuration.width));
        report.key("height").value(std::int64_t(p.configuration.height));
        writeOptional(report.key("firstFrameTime"), stats.firstFrameTime);
        report.key("framesOffered").value(std::int64_t(stats.framesOffered));
        report.key("framesWritten").value(std::int64_t(stats.framesWritten));
        report.key("framesDropped").value(std::int64_t(stats.framesDropped));
        report.key("framesRepeated").value(std::int64_t(stats.framesRepeated));
        const auto notice = session.notice();
        writeOptional(report.key("notice"), notice);
        std::lock_guard lock(m);
        writeOptional(report.key("stopReason"), stopReason);
        std::cout << report.endObject().text() << std::endl;
        return completed ? 0 : 1;
    } catch (const std::exception& e) {
        report.key("completed").value(false).key("error").value(e.what());
        std::cout << report.endObject().text() << std::endl;
        return 1;
    }
}
