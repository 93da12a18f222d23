#pragma once
// The empty state's text block: the record icon, the heading "No projects yet" and an explanation.
// The heading can be hidden: with projects listed it would not be true.

#include <QWidget>

class QLabel;

namespace cvl {

class EmptyProjects : public QWidget {
    Q_OBJECT

public:
    explicit EmptyProjects(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    void setHeadingShown(bool shown);

private:
    QLabel* heading_;
    QLabel* text_;
};

}  // namespace cvl
