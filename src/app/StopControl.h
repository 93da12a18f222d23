#pragma once
// A small window that stops the running recording, for a desktop that offers no other way: no
// system tray to show the stop item in, or the hot key held by another program. Every other window
// of the application hides while a recording runs, so this one is shown on top for as long as the
// phase is recording (after the others have been hidden), and hidden again when it ends.
//
// Main thread.

#include <QWidget>

class QPushButton;

namespace cvl {

class Recorder;

class StopControl : public QWidget {
    Q_OBJECT

public:
    explicit StopControl(Recorder& recorder, QWidget* parent = nullptr);

private:
    void follow();

    Recorder& recorder_;
    QPushButton* stop_;
};

}  // namespace cvl
