#pragma once
// The tray icon and its menu: the recording state with start and stop, "Show Corvella",
// "Request a feature" and "Quit Corvella" (which stops a running recording first). The icon is a
// stop sign while recording and the record sign otherwise; the tooltip repeats the menu's first
// item, so the elapsed time can be read by hovering. Follows every change of the controller's
// phase and elapsed time, also while the main window is closed.
//
// Main thread.

#include <functional>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "recorder/Recorder.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace cvl {

class DesktopActions;

class RecorderMenu : public QObject {
    Q_OBJECT

public:
    // `quit` asks the application to quit (the quit rule decides how).
    RecorderMenu(Recorder& recorder, DesktopActions& desktop, std::function<void()> quit, QObject* parent = nullptr);
    ~RecorderMenu() override;

    // Whole seconds as minutes and two-digit seconds ("%d:%02d"); a negative count is 0.
    static QString elapsedText(int seconds);
    // The first item's text in a phase: "Starting in 3…", "New recording…   Ctrl+Alt+Super+R",
    // "Stop recording (1:15)   Ctrl+Alt+Super+R", "Saving the recording…".
    static QString firstItemText(const RecorderPhase& phase, int elapsed);
    // Whether the first item can be chosen (idle and recording only).
    static bool firstItemChoosable(const RecorderPhase& phase);
    // The icon's symbol: "stop.circle.fill" while recording, "record.circle" otherwise.
    static const char* iconSymbol(const RecorderPhase& phase);

    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    // Puts the icon into the tray (when the desktop has one).
    void show();
    // Shows the items and icon of a phase; the menu calls it on every change of the controller.
    void render(const RecorderPhase& phase, int elapsed);

private:
    void refresh();
    void chooseFirst();
    void chooseQuit();
    QCoro::Task<> stopRecording();
    QCoro::Task<> stopThenQuit();

    Recorder& recorder_;
    DesktopActions& desktop_;
    std::function<void()> quit_;
    QMenu* menu_;
    QSystemTrayIcon* tray_;
    QAction* first_;
};

}  // namespace cvl
