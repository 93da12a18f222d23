// The editor's responsiveness on a long, large recording: a 60-second 2880 × 1800 screen movie
// with sound. Prints
//   - the time from opening the project (making and showing the editor) to its first preview frame
//     on screen (goal: at most 0.5 s), with the part spent making the widgets, the moment the
//     preview's composition was built and the moment its first frame reached the model,
//   - the main thread's longest stall while the preview plays and while an MP4 export runs (goal:
//     at most 16 ms), measured as the longest gap between ticks of a 1 ms timer, and beside it the
//     longest single event the main thread handled: its wall time, its CPU time and what it was.
//     A stall much longer than the longest event's CPU time is the machine's load (the thread
//     waited for a core), not work of ours,
//   - what dragging the "Space around" slider through fifty values costs: the rebuilds, restyles
//     and saves that followed (goal: no rebuild, one restyle, one save).
//   bench_editor [SECONDS]        (default 60; the movie is generated once into /tmp)
// Fonts and icons are loaded before the clock starts: the application has loaded them for its
// main window long before a project is opened.
// Needs the ffmpeg command-line tool and a display (run under the test X server or offscreen).

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontMetrics>
#include <QSlider>
#include <QTimer>

#include "editor/EditorModel.h"
#include "editor/EditorView.h"
#include "editor/ExportRun.h"
#include "editor/LabeledSlider.h"
#include "editor/PlayerView.h"
#include "editor/PreviewArea.h"
#include "editor/Styling.h"
#include "media/Player.h"
#include "store/ProjectStore.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace fs = std::filesystem;
using namespace cvl;
using Clock = std::chrono::steady_clock;

namespace {

template <typename Done>
bool waitUntil(Done done, int ms) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return done();
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The application, timing every event the main thread handles at the outermost level (an event
// handled inside another is part of that one).
class TimedApp : public QApplication {
public:
    using QApplication::QApplication;

    struct Longest {
        double wallMs = 0;
        double cpuMs = 0;
        QString what;
    };
    void resetLongest() { longest_ = {}; }
    const Longest& longest() const { return longest_; }

    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_ > 0) return QApplication::notify(receiver, event);
        const int type = int(event->type());
        const char* name = receiver->metaObject()->className();
        const QString objectName = receiver->objectName();
        ++depth_;
        const double cpu0 = threadCpuMs();
        const auto wall0 = Clock::now();
        const bool result = QApplication::notify(receiver, event);
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        const double cpu = threadCpuMs() - cpu0;
        --depth_;
        if (wall > longest_.wallMs)
            longest_ = {wall, cpu,
                        QStringLiteral("event %1 to %2%3")
                            .arg(type)
                            .arg(QString::fromLatin1(name))
                            .arg(objectName.isEmpty() ? QString() : QStringLiteral(" \"") + objectName + '"')};
        return result;
    }

private:
    int depth_ = 0;
    Longest longest_;
};

TimedApp* timedApp() { return static_cast<TimedApp*>(QCoreApplication::instance()); }

void printLongestEvent() {
    const auto& l = timedApp()->longest();
    std::printf("    longest event: %.1f ms wall, %.1f ms CPU (%s)\n", l.wallMs, l.cpuMs, qPrintable(l.what));
}

// What the application has loaded long before a project opens: the icon theme's pictures of
// every symbol and the text styles' fonts.
void warmUp() {
    for (const SymbolName& symbol : symbolTable()) (void)tintedSymbol(symbol.symbol, accentColour()).pixmap(32, 32);
    for (TextStyle style : {TextStyle::title2, TextStyle::headline, TextStyle::body, TextStyle::callout,
                            TextStyle::footnote, TextStyle::caption, TextStyle::caption2}) {
        QFont bold = textFont(style);
        bold.setBold(true);
        for (const QFont& font : {textFont(style), digitsFont(style), bold})
            (void)QFontMetrics(font).horizontalAdvance(QStringLiteral("0:00.0 Zoom \u00d7\u2013\u2026"));
    }
}

// The longest gap between the ticks of a 1 ms timer on the main thread while it runs.
class StallMeter {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
    }
    void start() {
        longest_ = {};
        last_ = Clock::now();
        timer_.start();
    }
    double stopMs() {
        timer_.stop();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

private:
    QTimer timer_;
    Clock::time_point last_;
    Clock::duration longest_{};
};

// Notes when the player view has painted a frame.
class PaintWatch : public QObject {
public:
    PaintWatch(PlayerView* view, EditorModel& model) : model_(model) { view->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && !model_.frameImage().isNull()) painted = true;
        return false;
    }

private:
    EditorModel& model_;
};

}  // namespace

int main(int argc, char** argv) {
    TimedApp app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const fs::path movie = "/tmp/cvl-bench-editor-" + std::to_string(seconds) + "s.mov";
    if (!fs::exists(movie)) {
        std::printf("making the %d s 2880x1800 movie...\n", seconds);
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=2880x1800:rate=60:duration=" +
            std::to_string(seconds) +
            " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
            " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 120 -c:a aac '" + movie.string() +
            ".part.mov' && mv '" + movie.string() + ".part.mov' '" + movie.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "bench_editor: ffmpeg failed\n");
            return 1;
        }
    }
    char pattern[] = "/tmp/cvl-bench-editor-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    qputenv("XDG_CACHE_HOME", QByteArray((root / "cache").c_str()));
    {
        ProjectStore store(root / "Projects");
        const auto made = store.newFolder();
        fs::create_symlink(movie, made.folder / "screen.mov");
        Project p;
        p.id = made.id;
        p.name = "Bench";
        p.meta.width = 2880;
        p.meta.height = 1800;
        p.meta.duration = seconds;
        p.meta.fps = 60;
        p.meta.hasAudio = true;
        for (int i = 0; i <= seconds * 60; ++i)
            p.meta.cursor.push_back({i / 60.0, 0.3 + 0.4 * i / (seconds * 60.0), 0.5});
        for (double t = 1; t < seconds; t += 3) p.meta.clicks.push_back({UUID::random(), t, 0.5, 0.5, false});
        store.save(p);
        const Project project = *store.project(p.id);

        warmUp();

        // Opening.
        QElapsedTimer opening;
        const double cpuAtOpen = threadCpuMs();
        opening.start();
        EditorView view(store, project);
        view.resize(1440, 900);
        const double widgetsMade = double(opening.nsecsElapsed()) / 1e6;
        const double widgetsCpu = threadCpuMs() - cpuAtOpen;
        PaintWatch watch(view.preview()->player(), view.model());
        EditorModel& model = view.model();
        double built = -1;
        double framed = -1;
        QObject::connect(&model, &EditorModel::outputDurationChanged, &model, [&] {
            if (built < 0) built = double(opening.nsecsElapsed()) / 1e6;
        });
        QObject::connect(&model, &EditorModel::frameChanged, &model, [&] {
            if (framed < 0) framed = double(opening.nsecsElapsed()) / 1e6;
        });
        timedApp()->resetLongest();
        view.show();
        const bool shown = waitUntil([&] { return watch.painted; }, 30000);
        std::printf("open to first preview frame: %.0f ms%s (goal <= 500 ms)\n", double(opening.nsecsElapsed()) / 1e6,
                    shown ? "" : " (no frame within 30 s)");
        std::printf("    widgets made at %.0f ms (%.0f ms CPU), preview built at %.0f ms, first frame at %.0f ms; "
                    "main thread's CPU over the whole opening %.0f ms\n",
                    widgetsMade, widgetsCpu, built, framed, threadCpuMs() - cpuAtOpen);
        printLongestEvent();
        model.autoZoom();
        waitUntil([] { return false; }, 500);

        // Playing.
        StallMeter meter;
        meter.start();
        timedApp()->resetLongest();
        const Player::Stats played = model.player().stats();
        QElapsedTimer playing;
        playing.start();
        model.togglePlay();
        waitUntil([] { return false; }, 5000);
        model.togglePlay();
        const double playedFor = double(playing.nsecsElapsed()) / 1e9;
        const Player::Stats playedAfter = model.player().stats();
        // Every frame is due from the press on: a start that keeps the picture standing (a sound
        // device that takes its first sound late, say) shows fewer frames than are due.
        std::printf("longest main-thread stall while playing (5 s): %.1f ms (goal <= 16 ms); %lld frames shown of "
                    "%lld due, %lld late\n",
                    meter.stopMs(), (long long)(playedAfter.shown - played.shown),
                    (long long)std::llround(playedFor * 30), (long long)(playedAfter.late - played.late));
        printLongestEvent();

        // Dragging a slider through fifty values, as fast as a pointer moves (60 Hz).
        model.setTab(InspectorTab::look);
        waitUntil([] { return false; }, 300);
        auto* slider = view.findChild<QSlider*>("padding");
        const EditorModel::Activity before = model.activity();
        int step = 0;
        QTimer drag;
        drag.setInterval(16);
        QObject::connect(&drag, &QTimer::timeout, [&] {
            slider->setValue(LabeledSlider::steps * (step % 50) / 60);
            if (++step == 50) drag.stop();
        });
        meter.start();
        timedApp()->resetLongest();
        drag.start();
        waitUntil([&] { return step == 50; }, 10000);
        waitUntil([] { return false; }, 1500);  // the debounced follow-ups
        const double dragStall = meter.stopMs();
        const EditorModel::Activity after = model.activity();
        std::printf(
            "slider dragged through 50 values: %lld rebuilds, %lld restyles, %lld saves (goal 0 / 1 / 1); "
            "longest stall %.1f ms\n",
            (long long)(after.rebuilds - before.rebuilds), (long long)(after.restyles - before.restyles),
            (long long)(after.saves - before.saves), dragStall);
        printLongestEvent();

        // Exporting (MP4 1080p): the stall of the main thread while the export runs, for at most 20 s.
        ExportRun& run = view.run();
        meter.start();
        timedApp()->resetLongest();
        run.start(model.project(), model.folder(), root / "bench.mp4");
        QElapsedTimer exporting;
        exporting.start();
        const bool finished = waitUntil([&] { return !run.job(); }, 20000);
        const double exportStall = meter.stopMs();
        if (!finished) run.stop();
        waitUntil([&] { return !run.job(); }, 30000);
        std::printf("longest main-thread stall while exporting (%.1f s%s): %.1f ms (goal <= 16 ms)\n",
                    double(exporting.elapsed()) / 1000, finished ? ", finished" : ", stopped", exportStall);
        printLongestEvent();
        view.leave();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
