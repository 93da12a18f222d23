/*
 * Stacks an icon, a heading and a wrapped explanation, centred one above the other. The labels are
 * built once; afterwards the owner changes just the explanation's wording and whether the heading
 * shows.
 */
#include "app/EmptyProjects.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/Brand.h"
#include "ui/Symbols.h"

namespace cvl {

EmptyProjects::EmptyProjects(const QString& text, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("empty-projects"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("empty-projects-icon"));
    // The 54-pixel symbol is centred in a 60-pixel label, which leaves 3 pixels free on each side.
    icon->setPixmap(tintedSymbol("record.circle", Brand::accentColor()).pixmap(54, 54));
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedSize(60, 60);

    auto* heading = heading_ = new QLabel(QStringLiteral("No projects yet"), this);
    heading->setObjectName(QStringLiteral("empty-projects-heading"));
    // Scaled from the label's own font, so it follows the desktop's text size: 10 points become
    // 12.5.
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    heading->setFont(bold);
    heading->setAlignment(Qt::AlignCenter);

    text_ = new QLabel(text, this);
    text_->setObjectName(QStringLiteral("empty-projects-text"));
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    // Wrapped within its width at most; a wrapped label asks for no width of its own.
    text_->setFixedWidth(420);

    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addWidget(text_, 0, Qt::AlignHCenter);
}

QString EmptyProjects::text() const { return text_->text(); }

void EmptyProjects::setText(const QString& text) { text_->setText(text); }

// A hidden heading takes no room in the layout, so the icon and the explanation close up.
void EmptyProjects::setHeadingShown(bool shown) { heading_->setVisible(shown); }

}  // namespace cvl
