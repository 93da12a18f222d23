#pragma once
// One row of the project list: the source's icon in the accent colour, the project's name in
// semibold and under it the detail line ("0:42.5 · 1920×1080 · 16 Dec 2026 16:26").

#include <QString>
#include <QStyledItemDelegate>

#include "model/Project.h"

namespace cvl {

class ProjectRow : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // formatTime of the duration, " · ", width "×" height as whole numbers (the fraction dropped),
    // " · ", and the creation date in the user's locale: abbreviated date, short time.
    static QString detailText(const Project& project);
    // The icon table name of a project's source: a recording, an imported film, a sample.
    static QString iconName(RecordingSource source);
    // A pixel count as the detail line writes it: the fraction dropped; "?" for a value that is
    // not finite or does not fit a 64-bit integer (only a hand-edited file holds one).
    static QString wholeNumber(double value);
    // The creation date as the row shows it.
    static QString dateText(Date date);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace cvl
