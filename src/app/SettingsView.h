#pragma once
// The settings window: how recording works, and help (a feature-request mail, the support address
// and the version). The application keeps no preferences, so nothing here changes a setting.
// A fixed 480 × 460 dialog tinted with the accent colour. Main thread.

#include <QDialog>

class QLabel;

namespace cvl {

class DesktopActions;

class SettingsView : public QDialog {
    Q_OBJECT

public:
    explicit SettingsView(DesktopActions& desktop, QWidget* parent = nullptr);

    static QString howItWorksText();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    DesktopActions& desktop_;
    QLabel* support_;
    QLabel* requestFailed_;  // says that no mail program took the link
    QLabel* version_;
};

}  // namespace cvl
