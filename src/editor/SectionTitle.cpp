/*
 * Builds a QLabel whose font and colour are set once, when it is constructed.
 */
#include "editor/SectionTitle.h"

#include "editor/Styling.h"
#include "ui/Typography.h"

namespace cvl {

SectionTitle::SectionTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setFont(textFont(TextStyle::headline));
    setTextColour(this, accentColour());
}

}  // namespace cvl
