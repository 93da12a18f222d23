#pragma once
// The main window "Corvella" (at least 980 × 640): the project library and editor (MacRoot) with
// the File and Help menus. Closing it keeps the application running in the tray; on a desktop
// without a tray it asks the application to quit instead, as nothing would be left to reach it by.
//
// Main thread.

#include <functional>

#include <QMainWindow>

class QAction;

namespace cvl {

class DesktopActions;
class MacRoot;
class ProjectStore;
class Recorder;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> openSettings;
        std::function<void()> quit;
        // Whether closing the window should quit: true when there is no tray to come back from.
        std::function<bool()> closeQuits;
    };

    MainWindow(ProjectStore& store, Recorder& recorder, DesktopActions& desktop, Actions actions,
               QWidget* parent = nullptr);

    MacRoot* root() const { return root_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Recorder& recorder_;
    Actions actions_;
    MacRoot* root_;
    QAction* newRecording_;
};

}  // namespace cvl
