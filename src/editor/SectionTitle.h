#pragma once
// A section heading of the inspector: the text in the headline font and the
// accent colour.

#include <QLabel>

namespace cvl {

class SectionTitle : public QLabel {
    Q_OBJECT
public:
    explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
};

}  // namespace cvl
