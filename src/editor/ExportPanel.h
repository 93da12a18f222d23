#pragma once
// The "export" tab: the format and its options, a one-line summary of what will
// be written, the Export button or, while an export runs, its progress and
// Stop, the error, and the finished file with "Share…" and "Show in File
// Manager". A finished file from a short or damaged recording carries the
// run's notice under its name, in the ordinary text colour: the file was made,
// so it is no error.
//
// Export first writes the project, then asks for the destination in Qt's save
// dialog (opened window-modal and answered through its signal, so no nested
// event loop runs) and starts the export run. "Share…" offers the file to the
// clipboard (as a file, the way file managers paste it) and to its default
// application; "Show in File Manager" asks the desktop's file manager to show
// the file (org.freedesktop.FileManager1) and opens its folder when no file
// manager answers.

#include <filesystem>
#include <functional>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "editor/InspectorPage.h"

#include <QFileDialog>
class QMenu;

namespace cvl {

class EditorModel;
class ExportRun;
class SegmentedPicker;

class ExportPanel : public InspectorPage {
    Q_OBJECT
public:
    ExportPanel(EditorModel& model, ExportRun& run, QWidget* parent = nullptr);

    // The Export button's action.
    void startExport();
    // The open save dialog, for tests to answer; null when closed.
    QFileDialog* saveDialog() const { return saveDialog_; }
    QMenu* shareMenu() const { return shareMenu_; }

    // The file's location as text/uri-list on the clipboard (and as a GNOME
    // copied-files list), so a file manager pastes the file itself.
    static void copyFileToClipboard(const std::filesystem::path& file);
    // Shows the file in the desktop's file manager; opens its folder when none
    // answers; `failed` gets the sentence when neither could be done.
    static void reveal(const std::filesystem::path& file, std::function<void(const QString&)> failed);

protected:
    void refresh() override;

private:
    EditorModel& model_;
    ExportRun& run_;
    SegmentedPicker* format_;
    QWidget* gifOptions_;
    SegmentedPicker* gifSize_;
    SegmentedPicker* gifFps_;
    QWidget* mp4Options_;
    SegmentedPicker* codec_;
    SegmentedPicker* resolution_;
    SegmentedPicker* fps_;
    QLabel* summary_;
    QPushButton* export_;
    QWidget* running_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QLabel* error_;
    QWidget* result_;
    QLabel* done_;
    QLabel* notice_;
    QMenu* shareMenu_;
    QPointer<QFileDialog> saveDialog_;
};

}  // namespace cvl
