#pragma once
// The settings window: how recording works, and help (a feature-request mail, the support address
// and the version). The application keeps no preferences, so nothing here changes a setting.
// A fixed 480 × 460 dialog tinted with the accent colour. Main thread.

#include <QDialog>

#include "recorder/Recorder.h"

class QLabel;

namespace cvl {

class DesktopActions;

class SettingsView : public QDialog {
    Q_OBJECT

public:
    // `ways`: the ways to stop a recording this desktop has, which the text names.
    explicit SettingsView(DesktopActions& desktop, StopWays ways = {}, QWidget* parent = nullptr);

    static QString howItWorksText(StopWays ways = {});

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
