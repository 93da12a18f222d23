#pragma once
// The application: owns the QApplication, the main window, the settings window and the tray, and
// decides how the process starts and ends.
//
// Start: a second start hands over to the running application, which raises and activates its main
// window and completes the start's startup notification, and ends; otherwise the main window is
// shown, the export staging folder emptied and then the global hot key Ctrl+Alt+Super+R registered
// (a press reaches Recorder::shortcutPressed() on the main thread).
//
// Quit: every way to quit (the File menu, the tray, the session manager's commit-data request,
// SIGTERM, SIGINT, SIGHUP and SIGQUIT) goes through requestQuit(): at once while idle or counting
// down; while recording, the recording is stopped and saved first; while saving, the quit waits
// (for the recorder's phase to change) until the save is done. A process that ends without it (SIGKILL, a power
// cut, a broken X connection) leaves its recording for the store to recover at the next launch. Closing the main window
// keeps the application running in the tray; without a tray it quits through the same rule.
//
// Main thread.

#include <memory>

#include <QByteArray>

class QApplication;
class QObject;
class QSocketNotifier;

namespace cvl {

class MainWindow;
class QuitRule;
class ProjectStore;
class Recorder;
class RecorderMenu;
class SettingsView;
class SingleInstance;
class StopControl;

class Application {
public:
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the application until it quits; answers the process's exit status.
    int run();

    // The quit rule.
    void requestQuit();

    // The text that says the hot key could not be had.
    static const char* hotKeyTakenMessage();

private:
    void launch();
    void openSettings();
    void reopen(const QByteArray& startupId);
    bool closeQuits() const;
    void watchSignals();
    void quitNow();

    QByteArray startupId_;  // this start's startup notification id; empty without one
    std::unique_ptr<QApplication> qapp_;
    std::unique_ptr<QObject> context_;
    ProjectStore* store_ = nullptr;
    Recorder* recorder_ = nullptr;
    std::unique_ptr<SingleInstance> single_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<SettingsView> settings_;
    std::unique_ptr<RecorderMenu> tray_;
    std::unique_ptr<StopControl> stopControl_;  // only without a tray or without the hot key
    std::unique_ptr<QSocketNotifier> signals_;
    std::unique_ptr<QuitRule> quitRule_;
};

}  // namespace cvl
