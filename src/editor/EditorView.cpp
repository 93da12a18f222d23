/*
 * Lays out the editor around one model and one export run, and ties both to the widget's
 * visibility. The panels get references to the model, and the inspector also to the run, so edits
 * pass between them without going through the view. started_ pairs each start of the model with
 * one stop, whichever of hiding and destruction comes first. Space is caught by a filter on the
 * whole application, because a key press goes to the focused control and not to this view.
 */
#include "editor/EditorView.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include "editor/EditorModel.h"
#include "editor/ExportRun.h"
#include "editor/InspectorPanel.h"
#include "editor/PreviewArea.h"
#include "editor/Styling.h"
#include "editor/TabBar.h"
#include "editor/TimelineStrip.h"
#include "editor/TransportBar.h"

namespace cvl {

namespace {

// The right-hand column on a light wash of the accent colour.
class InspectorColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), withAlpha(accentColour(), 0.05));
    }
};

// A space typed into these widgets is text. A null widget, meaning nothing has the focus, counts
// as no text field, and so does a combo box that only offers a list.
bool isTextInput(const QWidget* w) {
    if (w == nullptr) return false;
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
        qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w))
        return true;
    if (const auto* combo = qobject_cast<const QComboBox*>(w)) return combo->isEditable();
    return false;
}

}  // namespace

EditorView::EditorView(ProjectStore& store, const Project& project, QWidget* parent)
    : QWidget(parent), model_(new EditorModel(project, store, this)), run_(new ExportRun(this)) {
    setObjectName(QStringLiteral("editor"));
    // Has to precede start(), which the first showEvent() calls.
    model_->setMakesPreviewCopy(true);
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    auto* left = new QWidget(this);
    auto* leftRows = new QVBoxLayout(left);
    leftRows->setContentsMargins(14, 14, 14, 14);
    leftRows->setSpacing(10);
    preview_ = new PreviewArea(*model_, left);
    transport_ = new TransportBar(*model_, left);
    strip_ = new TimelineStrip(*model_, left);
    // The stretch gives spare height to the preview; the bar and the strip keep their own.
    leftRows->addWidget(preview_, 1);
    leftRows->addWidget(transport_);
    leftRows->addWidget(strip_);
    columns->addWidget(left, 1);

    auto* right = new InspectorColumn(this);
    right->setObjectName(QStringLiteral("inspector-column"));
    right->setFixedWidth(330);
    auto* rightRows = new QVBoxLayout(right);
    rightRows->setContentsMargins(12, 12, 12, 12);
    rightRows->setSpacing(8);
    tabs_ = new TabBar(*model_, right);
    rightRows->addWidget(tabs_);
    scroll_ = new QScrollArea(right);
    scroll_->setObjectName(QStringLiteral("inspector-scroll"));
    // The controls inside take the focus; the area itself is scrolled with the wheel or its bar.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it.
    auto* content = new QWidget;
    auto* contentRows = new QVBoxLayout(content);
    contentRows->setContentsMargins(0, 0, 0, 20);
    inspector_ = new InspectorPanel(*model_, *run_, store, content);
    contentRows->addWidget(inspector_);
    scroll_->setWidget(content);
    // Taking the widget turns its background filling on; the column's wash shows through instead.
    content->setAutoFillBackground(false);
    rightRows->addWidget(scroll_, 1);
    columns->addWidget(right);

    setWindowTitle(QString::fromStdString(project.name));
    connect(model_, &EditorModel::projectChanged, this,
            [this] { setWindowTitle(QString::fromStdString(model_->project().name)); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &EditorView::saveNow);
    qApp->installEventFilter(this);
}

// leave() must run here: the model and the run are children, deleted by the base destructor once
// this body has finished.
EditorView::~EditorView() {
    qApp->removeEventFilter(this);
    leave();
}

// After a hide has already stopped everything, the destructor's call returns at the first line.
void EditorView::leave() {
    if (!started_) return;
    started_ = false;
    model_->stop();
    run_->stop();
}

void EditorView::saveNow() { model_->saveNow(); }

// Restoring a minimised window shows the view again with started_ still true, so the model is not
// started twice.
void EditorView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    model_->start();
}

void EditorView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides its widgets spontaneously; that is not leaving the
    // editor.
    if (!event->spontaneous()) leave();
}

// The filter sees events for objects all over the application. Those that are not widgets, or
// belong to another window such as a dialog, are turned away here.
bool EditorView::spaceToggles(QObject* receiver) const {
    auto* target = qobject_cast<QWidget*>(receiver);
    if (target == nullptr || !isVisible() || target->window() != window()) return false;
    return !isTextInput(QApplication::focusWidget());
}

// Accepting the ShortcutOverride makes Qt deliver the space as a key press instead of trying it as
// a shortcut. The KeyPress is then consumed, so a focused button is not clicked too.
bool EditorView::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && spaceToggles(watched)) {
            // Holding the key down toggles once; the repeats are swallowed without effect.
            if (type == QEvent::KeyPress && !key->isAutoRepeat()) model_->togglePlay();
            event->accept();
            return type == QEvent::KeyPress;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace cvl
