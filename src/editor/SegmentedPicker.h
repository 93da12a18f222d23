#pragma once
// A titled choice among a few segments shown side by side (the title on the
// left, the segments as one row of exclusive buttons). Each segment's
// accessible name is its text; the picker's objectName is the identifier given,
// its accessible name the title.

#include <initializer_list>
#include <optional>

#include <QButtonGroup>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace cvl {

class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    SegmentedPicker(const QString& title, const QStringList& segments, std::optional<QString> id = std::nullopt,
                    QWidget* parent = nullptr);

    int current() const { return group_->checkedId(); }
    // Marks segment `index` as chosen; emits nothing.
    void setCurrent(int index);
    QAbstractButton* segment(int index) const { return group_->button(index); }
    QLabel* title() const { return title_; }

    // Gives the titles of `pickers` the width of the widest, so that their segments start at one
    // edge in rows one above the other.
    static void alignSegments(std::initializer_list<SegmentedPicker*> pickers);

signals:
    // The user chose segment `index`.
    void chosen(int index);

private:
    QButtonGroup* group_;
    QLabel* title_;
};

}  // namespace cvl
