/*
 * Makes the texts and icon name of a project's row and draws the row. The static functions produce
 * the strings, ProjectListModel hands them out under its roles, and paint() reads them back from
 * the index without touching a Project. Measuring and painting share the fonts and spacing
 * constants above them, so a change to the two-line layout must be made in both.
 */
#include "app/ProjectRow.h"

#include <cmath>

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPainter>

#include "app/ProjectListModel.h"
#include "model/Layout.h"
#include "ui/Brand.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

constexpr int kIconColumn = 30;
constexpr int kSpacing = 10;
constexpr int kVerticalPadding = 3;
constexpr int kLineGap = 2;

QFont nameFont() {
    QFont f = textFont(TextStyle::body);
    f.setWeight(QFont::DemiBold);
    return f;
}

QFont captionFont() { return textFont(TextStyle::caption); }

}  // namespace

QString ProjectRow::wholeNumber(double value) {
    // 2^63 is the first double that no longer fits; comparisons with it are exact.
    constexpr double kLimit = 9223372036854775808.0;
    // The bounds are uneven because -2^63 fits a qint64 and 2^63 does not. The test must stay
    // ahead of the cast, since converting a double that is out of range is undefined behaviour.
    if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return QStringLiteral("?");
    // Truncation goes towards zero, so 1919.9 gives "1919".
    return QString::number(static_cast<qint64>(std::trunc(value)));
}

QString ProjectRow::dateText(Date date) {
    QLocale locale;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    QDateTime when = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    // The locale's long date made abbreviated: no weekday, month names shortened.
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // The longest pattern goes first, or the comma and space after the weekday would be left
    // behind. "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" here and "MMM d, yyyy" after the next
    // step.
    dateFormat.remove(QStringLiteral("dddd, ")).remove(QStringLiteral("dddd ")).remove(QStringLiteral("dddd"));
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // The short time without seconds (some locales' short format carries them).
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    timeFormat.remove(QStringLiteral(":ss"));
    // Trimming matters where the weekday came last: "yyyy MMMM d dddd" has lost its weekday but
    // kept the space before it.
    return locale.toString(when.date(), dateFormat.trimmed()) + QStringLiteral(", ") +
           locale.toString(when.time(), timeFormat);
}

QString ProjectRow::detailText(const Project& project) {
    const QString dot = QStringLiteral(" \u00B7 ");
    return QString::fromStdString(formatTime(project.meta.duration)) + dot + wholeNumber(project.meta.width) +
           QStringLiteral("\u00D7") + wholeNumber(project.meta.height) + dot + dateText(project.created);
}

QString ProjectRow::iconName(RecordingSource source) {
    switch (source) {
        case RecordingSource::mac: return QStringLiteral("record.circle");
        case RecordingSource::imported: return QStringLiteral("film");
        case RecordingSource::sample: return QStringLiteral("sparkles.tv");
    }
    // Reached only by a value that matches none of the cases; it gets the icon of a recording.
    return QStringLiteral("record.circle");
}

QSize ProjectRow::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    QFontMetrics name(nameFont());
    QFontMetrics caption(captionFont());
    int height = kVerticalPadding * 2 + name.height() + kLineGap + caption.height();
    return {200, std::max(height, kIconColumn + kVerticalPadding * 2)};
}

void ProjectRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // initStyleOption() has filled in the name from the model. With text and icon cleared, the
    // style draws just the background and selection; otherwise the name would appear twice.
    background.text.clear();
    background.icon = {};
    // The list keeps a current row even when none is chosen (the first, once it has the focus);
    // a frame there would read as a choice. The chosen row shows where the focus is.
    if (!(background.state & QStyle::State_Selected)) background.state &= ~QStyle::State_HasFocus;
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    QRect r = option.rect.adjusted(4, kVerticalPadding, -4, -kVerticalPadding);
    painter->save();

    QIcon icon = tintedSymbol(index.data(ProjectListModel::IconNameRole).toString().toStdString(),
                              selected ? QColor(Qt::white) : Brand::accentColor());
    const int iconSize = 20;
    // Centres the icon in its column: (30 - 20) / 2 leaves 5 pixels on either side.
    QRect iconRect(r.left() + (kIconColumn - iconSize) / 2, r.center().y() - iconSize / 2, iconSize, iconSize);
    icon.paint(painter, iconRect);

    QRect textRect = r.adjusted(kIconColumn + kSpacing, 0, 0, 0);
    QFont nf = nameFont();
    QFont cf = captionFont();
    QFontMetrics nm(nf);
    QFontMetrics cm(cf);
    int textHeight = nm.height() + kLineGap + cm.height();
    // Both lines are centred as one block, so spare height is shared above and below them.
    int top = r.center().y() - textHeight / 2;
    QPalette::ColorGroup group = (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    QColor text = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    painter->setPen(text);
    painter->setFont(nf);
    painter->drawText(QRect(textRect.left(), top, textRect.width(), nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      nm.elidedText(index.data().toString(), Qt::ElideRight, textRect.width()));
    QColor secondary = text;
    // The second line is the name's colour made partly transparent, so it follows the palette for
    // selected and disabled rows too.
    secondary.setAlphaF(selected ? 0.85f : 0.6f);
    painter->setPen(secondary);
    painter->setFont(cf);
    painter->drawText(
        QRect(textRect.left(), top + nm.height() + kLineGap, textRect.width(), cm.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        cm.elidedText(index.data(ProjectListModel::DetailRole).toString(), Qt::ElideRight, textRect.width()));
    painter->restore();
}

}  // namespace cvl
