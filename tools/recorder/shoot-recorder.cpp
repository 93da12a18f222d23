// Saves pictures of the recorder's screens into the folder given as the only argument: the
// new-recording sheet in each kind (and with a message), the area overlay in the middle of a drag,
// and the countdown as the screen shows it. Runs under an X server (scripts/screenshots starts one).

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QtCore/qtestsupport_core.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "recorder/AreaPicker.h"
#include "recorder/CountdownPanel.h"
#include "recorder/RecordSheet.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"

using namespace cvl;

namespace {

QCoro::Task<std::optional<ScreenRect>> noArea(std::uint32_t) { co_return std::nullopt; }

// The displays of this X server and a few typical windows, so the pictures do not depend on what
// happens to be open.
RecorderPlatform picturePlatform() {
    RecorderPlatform p = RecorderPlatform::system();
    p.listContent = [] {
        ShareableContent c = getShareableContent(true, true);
        CapturableWindow w;
        w.windowID = 0x1200007;
        w.title = "Quarterly report.ods";
        w.owningApplication = CapturableApplication{"libreoffice-calc", "LibreOffice Calc", 4711};
        w.frame = {120, 80, 1200, 800};
        w.isOnScreen = true;
        c.windows.insert(c.windows.begin(), w);
        return c;
    };
    p.pickArea = &noArea;
    p.showMainWindow = [] {};
    return p;
}

bool save(QWidget& w, const std::filesystem::path& folder, const char* name) {
    const auto file = folder / name;
    const bool ok = w.grab().save(QString::fromStdString(file.string()));
    std::printf("%s %s\n", ok ? "wrote" : "could not write", file.c_str());
    return ok;
}

void mouse(QWidget& w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, w.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(&w, &e);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: shoot-recorder OUTPUT_FOLDER\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvella"));
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    bool ok = true;

    const std::filesystem::path storeRoot = std::filesystem::temp_directory_path() / "corvella-shoot-store";
    ProjectStore store(storeRoot);
    Recorder recorder(picturePlatform());
    RecordSheet sheet(recorder, store);

    sheet.show();
    QTest::qWait(600);
    ok &= save(sheet, out, "record-sheet-display.png");
    recorder.setKind(RecordKind::window);
    QTest::qWait(200);
    ok &= save(sheet, out, "record-sheet-window.png");
    recorder.setKind(RecordKind::area);
    recorder.setArea(ScreenRect{200, 150, 1280, 720});
    QTest::qWait(200);
    ok &= save(sheet, out, "record-sheet-area.png");
    recorder.setMessage(
        QStringLiteral("The microphone is not allowed, so this recording has no voice. Check that a "
                       "microphone is connected and not muted in the sound settings."));
    QTest::qWait(200);
    ok &= save(sheet, out, "record-sheet-message.png");
    sheet.hide();

    QScreen* screen = QGuiApplication::primaryScreen();
    {
        const QPixmap background = AreaPicker::compositing() ? QPixmap() : screen->grabWindow(0);
        AreaView view(background);
        view.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        view.setGeometry(screen->geometry());
        view.show();
        QTest::qWait(300);
        mouse(view, QEvent::MouseButtonPress, {420, 260}, Qt::LeftButton);
        mouse(view, QEvent::MouseMove, {800, 500}, Qt::LeftButton);
        mouse(view, QEvent::MouseMove, {1060, 620}, Qt::LeftButton);
        QTest::qWait(100);
        ok &= save(view, out, "area-picker-mid-drag.png");
    }

    {
        // The countdown as the screen shows it, over a window, so its corners and translucency are
        // in the picture (a grab of the widget alone would show neither).
        QWidget below;
        QPalette pal = below.palette();
        pal.setColor(QPalette::Window, QColor(40, 150, 90));
        below.setPalette(pal);
        below.setAutoFillBackground(true);
        const QRect g = screen->geometry();
        below.setGeometry(g.center().x() - 260, g.center().y() - 180, 520, 360);
        below.show();
        QTest::qWait(400);
        CountdownPanel countdown(AreaPicker::compositing());
        countdown.showNumber(3, screen);
        QTest::qWait(400);
        const QRect around = countdown.geometry().adjusted(-60, -60, 60, 60);
        const auto file = out / "countdown.png";
        const bool saved = screen->grabWindow(0, around.x() - g.x(), around.y() - g.y(), around.width(), around.height())
                               .save(QString::fromStdString(file.string()));
        std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
        ok &= saved;
    }

    std::error_code ec;
    std::filesystem::remove_all(storeRoot, ec);
    return ok ? 0 : 1;
}
