// Screenshots of the application's own windows: the main window empty, with several projects (and a
// row's context menu) and with an editor open, the tray menu in each phase, and the settings window.
//   shoot-app OUTPUT_FOLDER
// Runs against the X server of scripts/screenshots; the projects live in a temporary folder.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QListView>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtCore/qtestsupport_core.h>

#include "app/DesktopActions.h"
#include "app/MacRoot.h"
#include "app/MainWindow.h"
#include "app/RecorderMenu.h"
#include "app/SettingsView.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"
#include "ui/Symbols.h"

namespace {

using namespace cvl;

class NoDesktop : public DesktopActions {
public:
    void openUrl(const QUrl&, Failed) override {}
    void reveal(const std::filesystem::path&, Failed) override {}
};

bool save(QWidget* w, const std::filesystem::path& folder, const char* name) {
    const auto file = folder / name;
    const bool ok = w->grab().save(QString::fromStdString(file.string()));
    std::cout << (ok ? "   wrote " : "   could not write ") << file.string() << "\n";
    return ok;
}

// A short movie with a moving test pattern, for a project whose editor can show its preview.
bool makeMovie(const std::filesystem::path& file, int w, int h, double seconds) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) +
                      "x" + std::to_string(h) + ":rate=30:duration=" + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: shoot-app OUTPUT_FOLDER\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    QApplication app(argc, argv);
    ensureIconTheme();

    char pattern[] = "/tmp/cvl-shoot-app-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path temp = pattern;

    NoDesktop desktop;
    RecorderPlatform platform = RecorderPlatform::system();
    platform.showMainWindow = [] {};
    Recorder recorder(platform);
    bool ok = true;
    {
        ProjectStore store(temp / "Projects");
        MainWindow window(store, recorder, desktop, {});
        window.resize(1180, 760);
        window.show();
        QTest::qWait(600);
        ok &= save(&window, out, "app-main-empty.png");

        // Several projects: recordings and an import, the newest open in the editor.
        const struct {
            const char* name;
            int w, h;
            double seconds;
            RecordingSource source;
            int minutesAgo;
        } specs[] = {
            {"Onboarding walkthrough", 1280, 720, 6, RecordingSource::mac, 5},
            {"Bug report: export dialog", 1920, 1080, 4, RecordingSource::mac, 90},
            {"Phone demo", 720, 1280, 3, RecordingSource::imported, 60 * 26},
            {"Settings tour", 1440, 900, 5, RecordingSource::mac, 60 * 24 * 3},
        };
        // Oldest first, so each later save goes on top as a new recording does.
        for (auto it = std::rbegin(specs); it != std::rend(specs); ++it) {
            const auto& s = *it;
            auto [id, folder] = store.newFolder();
            Project p;
            p.id = id;
            p.name = s.name;
            p.created = dateNow() - std::chrono::minutes(s.minutesAgo);
            p.meta.videoFile = "screen.mov";
            p.meta.width = s.w;
            p.meta.height = s.h;
            p.meta.duration = s.seconds;
            p.meta.fps = 30;
            p.meta.source = s.source;
            p.meta.clicks = {ClickEvent{}};
            p.meta.clicks[0].t = 1.0;
            p.meta.clicks[0].x = 0.4;
            p.meta.clicks[0].y = 0.5;
            if (s.source == RecordingSource::imported) p.edit.showCursor = false;
            makeMovie(folder / "screen.mov", s.w / 2 * 2 / 2, s.h / 2 * 2 / 2, s.seconds);
            store.save(p);
        }
        QTest::qWait(300);
        ok &= save(&window, out, "app-main-projects.png");

        // The context menu of the second row, opened as a right-click opens it, with the window
        // behind it.
        if (auto* list = window.findChild<QListView*>(QStringLiteral("project-list"))) {
            const QRect row = list->visualRect(list->model()->index(1, 0));
            QContextMenuEvent click(QContextMenuEvent::Mouse, row.center(), list->viewport()->mapToGlobal(row.center()));
            QApplication::sendEvent(list->viewport(), &click);
            QTest::qWait(300);
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                ok &= save(menu, out, "app-main-context-menu.png");
                // The menu drawn over the window where it opened.
                QPixmap both = window.grab();
                QPainter painter(&both);
                painter.drawPixmap(window.mapFromGlobal(menu->pos()), menu->grab());
                painter.end();
                const auto file = out / "app-main-context-menu-in-window.png";
                both.save(QString::fromStdString(file.string()));
                std::cout << "   wrote " << file.string() << "\n";
                menu->close();
            } else {
                std::cout << "   no context menu came\n";
                ok = false;
            }
            QTest::qWait(200);
        }
        // Newest first: the first row is the onboarding walkthrough.
        store.setSelection(store.projects().front().id);
        QTest::qWait(2500);
        ok &= save(&window, out, "app-main-editor.png");

        recorder.setMessage(
            QStringLiteral("The recording could not start: the display is gone. Check that the "
                           "display is still connected and try again."));
        store.setLastError(std::string("The project could not be saved: No space left on device."));
        QTest::qWait(300);
        ok &= save(&window, out, "app-main-messages.png");
    }

    // The tray menu in each phase.
    {
        RecorderMenu tray(recorder, desktop, [] {});
        const struct {
            const char* file;
            RecorderPhase phase;
            int elapsed;
        } phases[] = {
            {"app-tray-idle.png", RecorderPhase::idle(), 0},
            {"app-tray-countdown.png", RecorderPhase::countdown(3), 0},
            {"app-tray-recording.png", RecorderPhase::recording(), 75},
            {"app-tray-finishing.png", RecorderPhase::finishing(), 75},
        };
        for (const auto& p : phases) {
            tray.render(p.phase, p.elapsed);
            tray.menu()->popup(QPoint(900, 40));
            QTest::qWait(300);
            ok &= save(tray.menu(), out, p.file);
            tray.menu()->hide();
            // The icon the tray shows in that phase.
            QPixmap icon = tray.trayIcon()->icon().pixmap(48, 48);
            const std::string iconFile = std::string(p.file).replace(0, 9, "app-tray-icon-");
            icon.save(QString::fromStdString((out / iconFile).string()));
        }
    }

    {
        SettingsView settings(desktop);
        settings.show();
        QTest::qWait(400);
        ok &= save(&settings, out, "app-settings.png");
    }

    std::filesystem::remove_all(temp);
    return ok ? 0 : 1;
}
