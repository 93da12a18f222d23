#include "app/StopControl.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/AppTint.h"
#include "recorder/Recorder.h"
#include "ui/Symbols.h"

namespace cvl {

StopControl::StopControl(Recorder& recorder, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), recorder_(recorder) {
    setObjectName(QStringLiteral("stop-control"));
    setWindowTitle(QStringLiteral("Corvella"));
    tintWithAccent(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    stop_ = new QPushButton(symbolIcon("stop.circle.fill"), QStringLiteral("Stop recording"), this);
    stop_->setObjectName(QStringLiteral("stop-recording"));
    stop_->setDefault(true);
    layout->addWidget(stop_);
    setMinimumWidth(220);  // room for the title "Corvella" in the window manager's frame
    connect(stop_, &QPushButton::clicked, this, [this] {
        // The stop runs on by itself; the window goes when the phase leaves recording.
        [[maybe_unused]] auto task = recorder_.stop();
    });
    connect(&recorder_, &Recorder::phaseChanged, this, &StopControl::follow);
}

void StopControl::follow() {
    if (!recorder_.phase().isRecording()) {
        hide();
        return;
    }
    // After the turn of the event loop in which the application's windows are hidden.
    QTimer::singleShot(0, this, [this] {
        if (!recorder_.phase().isRecording()) return;
        adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.right() - width() - 24, area.top() + 24);
        }
        show();
        raise();
    });
}

}  // namespace cvl
