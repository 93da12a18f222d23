#pragma once
// The new-recording sheet: what to record (a whole display, a window or a dragged area), from which
// display or window, microphone, the computer's sound, the webcam bubble and the countdown; then
// "Start recording" hands over to the recording controller.
//
// The sheet owns no state: every control reads and writes the controller, so the choices outlive
// the sheet, and every problem arrives as the controller's message. Each showing lists the
// displays and windows again. The sheet follows the controller's showSheet flag: it closes when a
// start lowers the flag, and closing it (Cancel, Escape) lowers the flag.
//
// Controls carry stable object names: recordKind (a segmented control with the segments
// recordKind-display, recordKind-window, recordKind-area), displayPicker, windowPicker, chooseArea, areaSize,
// microphoneToggle, systemSoundToggle, webcamToggle, countdownPicker, startRecording,
// cancelRecording, and message, openPrivacySettings, tryAgain, loading. Main thread.

#include <QDialog>
#include <QPointer>

#include <optional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace cvl {

class ProjectStore;
class Recorder;

class RecordSheet : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 540;

    RecordSheet(Recorder& recorder, ProjectStore& store, QWidget* parent = nullptr);

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void done(int result) override;

private:
    void refresh();
    void centreOnParent();
    QAbstractButton* kindButton(int kind) const;

    Recorder& recorder_;
    QPointer<ProjectStore> store_;
    std::optional<QPoint> placed_;  // where it was put as it was shown, until the window manager answers

    QWidget* loadingRow_ = nullptr;
    QWidget* messageBlock_ = nullptr;
    QLabel* message_ = nullptr;
    QButtonGroup* kinds_ = nullptr;
    QWidget* displayRow_ = nullptr;
    QComboBox* displayPicker_ = nullptr;
    QWidget* windowRow_ = nullptr;
    QComboBox* windowPicker_ = nullptr;
    QWidget* areaRow_ = nullptr;
    QPushButton* chooseArea_ = nullptr;
    QLabel* areaSize_ = nullptr;
    QCheckBox* microphone_ = nullptr;
    QCheckBox* systemSound_ = nullptr;
    QCheckBox* webcam_ = nullptr;
    QComboBox* countdown_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace cvl
