/*
 * Builds a fixed-size dialog once, in its constructor: two titled sections in one column, the
 * first with text that depends on the desktop's stop ways, the second with a button, a failure row
 * and two labels. Those two labels start empty and get their text from refresh(), which runs at
 * the end of construction and again on each show event. A click passes a mail link to
 * DesktopActions, whose callback can fill the failure row.
 */
#include "app/SettingsView.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AppTint.h"
#include "app/DesktopActions.h"
#include "app/Support.h"
#include "ui/Brand.h"

namespace cvl {

namespace {

// A section of the grouped form: its title in the accent colour over a framed body.
QFrame* addSection(QVBoxLayout* form, const QString& title, const QString& name, QWidget* parent) {
    auto* header = new QLabel(title, parent);
    header->setObjectName(name + QStringLiteral("-header"));
    QPalette p = header->palette();
    p.setColor(QPalette::WindowText, Brand::accentColor());
    header->setPalette(p);
    QFont f = header->font();
    f.setBold(true);
    header->setFont(f);
    auto* body = new QFrame(parent);
    // The name goes on the frame, and with a suffix on the title: "settings-help" also gives
    // "settings-help-header".
    body->setObjectName(name);
    body->setFrameShape(QFrame::StyledPanel);
    form->addWidget(header);
    form->addWidget(body);
    // The frame has no layout yet; the caller installs one on it and adds the rows.
    return body;
}

}  // namespace

// The first part ends with a space and the last begins with one, so the sentence in between needs
// neither.
QString SettingsView::howItWorksText(StopWays ways) {
    return QStringLiteral("Record a display, a window or an area with sound, microphone and webcam. ") +
           stopSentence(ways) +
           QStringLiteral(" The real pointer is hidden while recording; the editor draws a smooth one and zooms in "
                          "where you click.");
}

// `desktop` is kept by reference and used on later clicks, so it must outlive the dialog. `ways`
// is read only here: the text does not follow a later change.
SettingsView::SettingsView(DesktopActions& desktop, StopWays ways, QWidget* parent)
    : QDialog(parent), desktop_(desktop) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Corvella Settings"));
    setFixedSize(480, 460);
    tintWithAccent(this);

    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(8);

    QFrame* how = addSection(form, QStringLiteral("How it works"), QStringLiteral("settings-how-it-works"), this);
    auto* howLayout = new QVBoxLayout(how);
    auto* text = new QLabel(howItWorksText(ways), how);
    text->setObjectName(QStringLiteral("settings-how-it-works-text"));
    text->setWordWrap(true);
    howLayout->addWidget(text);

    form->addSpacing(12);
    QFrame* help = addSection(form, QStringLiteral("Help"), QStringLiteral("settings-help"), this);
    auto* helpLayout = new QVBoxLayout(help);
    helpLayout->setSpacing(10);
    auto* request = new QPushButton(QStringLiteral("Request a feature"), help);
    request->setObjectName(QStringLiteral("settings-request-feature"));
    request->setAccessibleName(request->text());
    // Push buttons in a QDialog are auto-default, so Enter could press this one and open a mail.
    request->setAutoDefault(false);
    requestFailed_ = new QLabel(help);
    requestFailed_->setObjectName(QStringLiteral("settings-request-failed"));
    requestFailed_->setWordWrap(true);
    {
        QPalette p = requestFailed_->palette();
        p.setColor(QPalette::WindowText, Brand::cutColor());
        requestFailed_->setPalette(p);
    }
    // A hidden row takes no room in the layout until there is a failure to show.
    requestFailed_->hide();
    connect(request, &QPushButton::clicked, this, [this] {
        // Clears the message of an earlier attempt before the new one starts.
        requestFailed_->hide();
        // The callback may come after the dialog is gone. It captures this guarded pointer and not
        // `this`; the pointer turns null when the label is deleted.
        QPointer<QLabel> row(requestFailed_);
        desktop_.openUrl(Support::featureRequestURL(), [row](const QString& sentence) {
            if (!row) return;
            row->setText(sentence);
            row->show();
        });
    });
    support_ = new QLabel(help);
    support_->setObjectName(QStringLiteral("settings-support"));
    support_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    version_ = new QLabel(help);
    version_->setObjectName(QStringLiteral("settings-version"));
    QFont footnote = version_->font();
    footnote.setPointSizeF(footnote.pointSizeF() * 0.85);
    version_->setFont(footnote);
    helpLayout->addWidget(request, 0, Qt::AlignLeft);
    helpLayout->addWidget(requestFailed_);
    helpLayout->addWidget(support_);
    helpLayout->addWidget(version_);

    // Takes up the spare height so that the sections stay together at the top.
    form->addStretch(1);
    refresh();
}

// Needs both labels to exist, hence the call at the very end of the constructor.
void SettingsView::refresh() {
    support_->setText(QStringLiteral("Support: ") + Support::supportAddress());
    version_->setText(QStringLiteral("Version ") + Support::version());
}

void SettingsView::showEvent(QShowEvent* event) {
    refresh();
    QDialog::showEvent(event);
}

}  // namespace cvl
