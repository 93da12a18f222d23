/*
 * Builds the main window around one MacRoot and turns menu choices and the close button into calls
 * on the recorder or on the callbacks passed in. The recorder's phase flows back the other way and
 * decides whether a new recording can be chosen. The window, its child view and the help entry
 * keep references to the objects given to the constructor, so those must outlive the window.
 */
#include "app/MainWindow.h"

#include <QCloseEvent>
#include <QMenuBar>

#include "app/AppTint.h"
#include "app/DesktopActions.h"
#include "app/MacRoot.h"
#include "app/Support.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"

namespace cvl {

MainWindow::MainWindow(ProjectStore& store, Recorder& recorder, DesktopActions& desktop, Actions actions,
                       QWidget* parent)
    : QMainWindow(parent), recorder_(recorder), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Corvella"));
    setMinimumSize(980, 640);
    resize(1180, 760);
    tintWithAccent(this);

    root_ = new MacRoot(store, recorder, desktop, this);
    setCentralWidget(root_);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("menu-file"));
    newRecording_ = file->addAction(QStringLiteral("New Recording…"), this, [this] { recorder_.shortcutPressed(); });
    newRecording_->setObjectName(QStringLiteral("menu-new-recording"));
    newRecording_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    file->addSeparator();
    QAction* settings = file->addAction(QStringLiteral("Settings…"), this, [this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    settings->setObjectName(QStringLiteral("menu-settings"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // The role lets Qt move this entry into the application menu on macOS; elsewhere it stays in
    // the File menu.
    settings->setMenuRole(QAction::PreferencesRole);
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("Quit Corvella"), this, [this] {
        if (actions_.quit) actions_.quit();
    });
    quit->setObjectName(QStringLiteral("menu-quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("menu-help"));
    QAction* request = help->addAction(QStringLiteral("Request a feature"), this, [&desktop, &store] {
        // Said in the store's message row at the top of the project list.
        desktop.openUrl(Support::featureRequestURL(),
                        [&store](const QString& sentence) { store.setLastError(sentence.toStdString()); });
    });
    request->setObjectName(QStringLiteral("menu-request-feature"));

    // The signal reports later changes only, so the direct call below sets the item for the phase
    // the recorder is in already.
    auto follow = [this] { newRecording_->setEnabled(recorder_.phase().isIdle()); };
    connect(&recorder_, &Recorder::phaseChanged, this, follow);
    follow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The rule is asked again at each close, so its answer may change while the window exists.
    // Without a rule the window closes normally.
    if (actions_.closeQuits && actions_.closeQuits()) {
        // The quit rule decides when the process ends (a recording is saved first); the window
        // stays until then.
        event->ignore();
        if (actions_.quit) actions_.quit();
        return;
    }
    QMainWindow::closeEvent(event);
}

}  // namespace cvl
