/*
 * Keeps a tray icon and its menu in step with the recorder and passes the user's choices on.
 * Changes of phase and of elapsed time both lead to refresh(), which gives the recorder's current
 * state to render(); the static functions derive text, availability and symbol from it. A choice
 * reads the phase afresh instead of relying on what was last drawn. Stopping is asynchronous, so
 * the methods that wait for it are coroutines.
 */
#include "app/RecorderMenu.h"

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include "app/DesktopActions.h"
#include "app/Support.h"
#include "ui/MainWindowOpener.h"
#include "ui/Symbols.h"

namespace cvl {

namespace {

// The hot key, shown after three spaces; the items themselves carry no shortcut.
const QString kHotKey = QStringLiteral("   Ctrl+Alt+Super+R");

}  // namespace

QString RecorderMenu::elapsedText(int seconds) {
    if (seconds < 0) seconds = 0;
    // 75 seconds give "1:15". Minutes are not carried into hours, so 3725 seconds give "62:05".
    return QString::asprintf("%d:%02d", seconds / 60, seconds % 60);
}

QString RecorderMenu::firstItemText(const RecorderPhase& phase, int elapsed) {
    switch (phase.kind) {
        case RecorderPhase::Kind::countdown:
            return QStringLiteral("Starting in ") + QString::number(phase.seconds) + QStringLiteral("…");
        case RecorderPhase::Kind::idle: return QStringLiteral("New recording…") + kHotKey;
        case RecorderPhase::Kind::recording:
            return QStringLiteral("Stop recording (") + elapsedText(elapsed) + QStringLiteral(")") + kHotKey;
        case RecorderPhase::Kind::finishing: return QStringLiteral("Saving the recording…");
    }
    return {};
}

bool RecorderMenu::firstItemChoosable(const RecorderPhase& phase) { return phase.isIdle() || phase.isRecording(); }

const char* RecorderMenu::iconSymbol(const RecorderPhase& phase) {
    return phase.isRecording() ? "stop.circle.fill" : "record.circle";
}

RecorderMenu::RecorderMenu(Recorder& recorder, DesktopActions& desktop, std::function<void()> quit, QObject* parent)
    : QObject(parent), recorder_(recorder), desktop_(desktop), quit_(std::move(quit)) {
    // The menu has no parent, as this object is not a widget, and setContextMenu() does not take
    // ownership either. The destructor therefore deletes it.
    menu_ = new QMenu();
    menu_->setObjectName(QStringLiteral("tray-menu"));
    first_ = menu_->addAction(QString(), this, &RecorderMenu::chooseFirst);
    first_->setObjectName(QStringLiteral("tray-first"));
    menu_->addSeparator();
    QAction* show = menu_->addAction(QStringLiteral("Show Corvella"), this, [] { MainWindowOpener::show(); });
    show->setObjectName(QStringLiteral("tray-show"));
    // tray_ is set further down; the lambda reads it only once the item is chosen. The callback
    // given to openUrl() holds the icon through a QPointer, so it does nothing if the icon is gone
    // by then.
    QAction* request = menu_->addAction(QStringLiteral("Request a feature"), this, [this] {
        // Said by the tray icon the menu came from.
        QPointer<QSystemTrayIcon> tray(tray_);
        desktop_.openUrl(Support::featureRequestURL(), [tray](const QString& sentence) {
            if (tray) tray->showMessage(QStringLiteral("Corvella"), sentence, QSystemTrayIcon::Warning);
        });
    });
    request->setObjectName(QStringLiteral("tray-request-feature"));
    menu_->addSeparator();
    QAction* quitItem = menu_->addAction(QStringLiteral("Quit Corvella"), this, &RecorderMenu::chooseQuit);
    quitItem->setObjectName(QStringLiteral("tray-quit"));

    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName(QStringLiteral("tray"));
    tray_->setContextMenu(menu_);
    // A left click shows the same menu as a right click, as a menu bar item does.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click is handled here; Qt opens the context menu for a right click by
        // itself.
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });

    connect(&recorder_, &Recorder::phaseChanged, this, &RecorderMenu::refresh);
    connect(&recorder_, &Recorder::elapsedChanged, this, &RecorderMenu::refresh);
    // Fills in the first item's empty text and the icon before any signal has arrived.
    refresh();
}

RecorderMenu::~RecorderMenu() { delete menu_; }

void RecorderMenu::show() { tray_->show(); }

void RecorderMenu::refresh() { render(recorder_.phase(), recorder_.elapsed()); }

void RecorderMenu::render(const RecorderPhase& phase, int elapsed) {
    const QString text = firstItemText(phase, elapsed);
    first_->setText(text);
    first_->setEnabled(firstItemChoosable(phase));
    tray_->setToolTip(text);
    tray_->setIcon(symbolIcon(iconSymbol(phase)));
}

// During a countdown or while saving, neither branch applies and the choice has no effect, even if
// the phase changed while the menu was open.
void RecorderMenu::chooseFirst() {
    const RecorderPhase phase = recorder_.phase();
    if (phase.isIdle()) {
        recorder_.shortcutPressed();
    } else if (phase.isRecording()) {
        stopRecording();
    }
}

// The caller drops the returned task; the coroutine still runs on, and nothing after the wait
// touches this object.
QCoro::Task<> RecorderMenu::stopRecording() { co_await recorder_.stop(); }

void RecorderMenu::chooseQuit() {
    // Every phase other than recording goes straight to the callback, saving included.
    if (recorder_.phase().isRecording()) {
        stopThenQuit();
    } else if (quit_) {
        quit_();
    }
}

QCoro::Task<> RecorderMenu::stopThenQuit() {
    // This object may be destroyed during the wait, so no member may be read afterwards until the
    // pointer has been checked.
    QPointer<RecorderMenu> self(this);
    co_await recorder_.stop();
    if (self && self->quit_) self->quit_();
}

}  // namespace cvl
