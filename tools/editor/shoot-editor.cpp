// Saves PNGs of the editor for a person to look at: a generated recording (test pattern with
// sound, pointer data, clicks, key presses and a webcam) in each inspector tab, with a zoom
// selected and a section marked, at the main window's smallest size (980 × 640) and at 1920 × 1080;
// and the same editor with its movie gone, showing why the preview cannot be built.
//   shoot-editor OUTPUT_FOLDER
// Run by scripts/screenshots under its private X server; needs the ffmpeg command-line tool.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QtCore/qtestsupport_core.h>

#include "editor/EditorModel.h"
#include "editor/EditorView.h"
#include "store/ProjectStore.h"

namespace fs = std::filesystem;
using namespace cvl;

namespace {

// The command goes through the shell, so callers quote paths themselves. Its output is discarded,
// and exit status 0 is the only sign of success.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Both movies are made first, then the metadata and edits are filled in by hand to match them.
// When ffmpeg fails, the whole process ends here with status 1, so a caller always gets a complete
// project.
Project makeProject(ProjectStore& store) {
    const auto made = store.newFolder();
    const std::string folder = made.folder.string();
    const double seconds = 12;
    if (!run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=1440x900:rate=30:duration=12 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000:duration=12 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
             "-c:a aac '" +
             folder + "/screen.mov'") ||
        !run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=30:duration=12 -c:v libx264 -preset "
             "ultrafast -pix_fmt yuv420p '" +
             folder + "/webcam.mov'")) {
        std::fprintf(stderr, "shoot-editor: ffmpeg could not make the movies\n");
        std::exit(1);
    }
    Project p;
    p.id = made.id;
    p.name = "Quarterly report walkthrough";
    p.meta.width = 1440;
    p.meta.height = 900;
    p.meta.duration = seconds;
    p.meta.fps = 30;
    p.meta.hasAudio = true;
    p.meta.webcamFile = "webcam.mov";
    // Both ends are included: 12 s at 60 samples a second gives i from 0 to 720, so 721 samples.
    // Across them x runs from 0.2 to 0.8, while y swings around 0.3 by at most 0.2.
    for (int i = 0; i <= int(seconds * 60); ++i) {
        const double t = i / 60.0;
        p.meta.cursor.push_back({t, 0.2 + 0.6 * t / seconds, 0.3 + 0.2 * std::sin(t)});
    }
    // Clicks use the pointer path's formula for x, so they line up with it horizontally: t = 4.5
    // gives 0.2 + 0.6 * 4.5 / 12 = 0.425.
    for (double t : {1.0, 1.6, 4.5, 8.2, 8.9})
        p.meta.clicks.push_back({UUID::random(), t, 0.2 + 0.6 * t / seconds, 0.4, false});
    for (double t : {2.0, 2.2, 2.4, 6.0}) p.meta.keys.push_back(t);
    // The cut and the speed span below lie inside this trimmed range, and no click or key time
    // above falls within the cut from 3.0 to 3.8.
    p.edit.trimStart = 0.5;
    p.edit.trimEnd = 11.2;
    p.edit.cuts.push_back({UUID::random(), 3.0, 3.8});
    p.edit.speeds.push_back({UUID::random(), 9.5, 10.5, 4});
    store.save(p);
    // Hands back the store's own reading of the project, not the local value built above.
    return *store.project(p.id);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shoot-editor OUTPUT_FOLDER\n");
        return 2;
    }
    QApplication app(argc, argv);
    const fs::path out = argv[1];
    fs::create_directories(out);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/cvl-shoot-editor-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    // Set before the store and the views exist, so a cache placed by this variable lands under the
    // temporary root and goes with it.
    qputenv("XDG_CACHE_HOME", QByteArray((root / "cache").c_str()));
    int status = 0;
    {
        // The enclosing block ends the store and the last view before their folder is deleted.
        ProjectStore store(root / "Projects");
        const Project project = makeProject(store);
        const std::pair<const char*, InspectorTab> tabs[] = {{"zoom", InspectorTab::zoom},
                                                             {"look", InspectorTab::look},
                                                             {"cursor", InspectorTab::cursor},
                                                             {"cut", InspectorTab::cut},
                                                             {"export", InspectorTab::exportTab}};
        for (auto [w, h] : {std::pair{980, 640}, std::pair{1920, 1080}}) {
            EditorView view(store, project);
            view.resize(w, h);
            view.show();
            EditorModel& model = view.model();
            // The wait keeps the event loop running for up to 30 s. A timeout only marks the run
            // as failed; the pictures are still taken.
            if (!QTest::qWaitFor([&] { return model.outputDuration() > 0 && !model.frameImage().isNull(); }, 30000)) {
                std::fprintf(stderr, "shoot-editor: the preview did not come\n");
                status = 1;
            }
            model.autoZoom();
            // front() needs a non-empty list, and automatic zooming may have produced none.
            if (!model.project().edit.zooms.empty()) model.setSelectedZoom(model.project().edit.zooms.front().id);
            model.setMarkIn(5.0);
            model.setMarkOut(7.0);
            // 5.5 falls inside the section marked from 5.0 to 7.0.
            model.seek(5.5);
            for (auto [name, tab] : tabs) {
                model.setTab(tab);
                QTest::qWait(400);  // restyle and repaint
                // Size and tab together keep the names distinct, as in editor-980x640-zoom.png.
                const std::string file =
                    (out / ("editor-" + std::to_string(w) + "x" + std::to_string(h) + "-" + name + ".png")).string();
                if (!view.grab().save(QString::fromStdString(file))) status = 1;
            }
            view.leave();
        }
        // With its movie gone, the preview shows why it cannot be built.
        std::error_code gone;
        // Removed only after both sizes are done, since those views need the movie.
        fs::remove(store.folder(project.id) / "screen.mov", gone);
        EditorView broken(store, project);
        broken.resize(980, 640);
        broken.show();
        // Here a load error is the expected outcome, and its absence after 30 s is the failure.
        if (!QTest::qWaitFor([&] { return broken.model().loadError().has_value(); }, 30000)) {
            std::fprintf(stderr, "shoot-editor: the broken preview gave no message\n");
            status = 1;
        }
        QTest::qWait(200);
        if (!broken.grab().save(QString::fromStdString((out / "editor-980x640-error.png").string()))) status = 1;
        broken.leave();
    }
    std::error_code ignored;
    // The error code keeps a failed cleanup from throwing or changing the exit status.
    fs::remove_all(root, ignored);
    return status;
}
