/*
 * Checks what the application tells its users about itself: its version, the prefilled
 * feature-request mail and the settings window. The settings tests build a SettingsView on a
 * recording StubDesktop, find its widgets by object name and compare their texts. A click on the
 * request button has to end as a URL in the stub's list, so the test follows the whole path from
 * button to desktop without opening a mail program.
 */
#include "app/Support.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/SettingsView.h"
#include "app/StubDesktop.h"
#include "support/QtWidgetsApp.h"

namespace cvl {
namespace {

// The same number is spelled out again in the mail link and in the settings label expected below,
// so a new version has to be entered in all three tests.
TEST(Support, VersionIsTheProjectVersion) { EXPECT_EQ(Support::version().toStdString(), "0.1.0"); }

TEST(Support, FeatureRequestLinkIsEncodedExactly) {
    const QString address = Support::supportAddress();
    ASSERT_FALSE(address.isEmpty());
    // The encoding is written by hand instead of being built with QUrl, so a wrong encoding cannot
    // appear on both sides. %20 is a space and %0A a line break. The address goes in as it stands,
    // so the comparison holds only while it has no character that needs encoding.
    const QString expected =
        QStringLiteral("mailto:") + address +
        QStringLiteral(
            "?subject=Corvella%200.1.0:%20a%20feature%20I%20would%20like"
            "&body=What%20I%20would%20like%20Corvella%20to%20do:%0A%0A%0A%0A(Corvella%200.1.0,%20Linux)");
    const QUrl url = Support::featureRequestURL();
    // Both ways of writing the URL must give the same text. Encoding an already encoded string
    // would show here as %2520 in place of %20.
    EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), expected.toStdString());
    EXPECT_EQ(QString::fromUtf8(url.toEncoded()).toStdString(), expected.toStdString());
    EXPECT_EQ(url.scheme().toStdString(), "mailto");
    EXPECT_EQ(url.path(), address);
}

class SettingsWindow : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is built, so it is made here, ahead
    // of the views in the test bodies.
    void SetUp() override { test::widgetsApp(); }
    test::StubDesktop desktop;
};

TEST_F(SettingsWindow, ShowsItsTwoSectionsTextsAndSize) {
    SettingsView view(desktop);
    view.show();
    EXPECT_EQ(view.size(), QSize(480, 460));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(view.minimumSize(), view.maximumSize());

    // Exactly the two sections, in order.
    auto* how = view.findChild<QLabel*>(QStringLiteral("settings-how-it-works-header"));
    auto* help = view.findChild<QLabel*>(QStringLiteral("settings-help-header"));
    ASSERT_NE(how, nullptr);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(how->text().toStdString(), "How it works");
    EXPECT_EQ(help->text().toStdString(), "Help");
    EXPECT_LT(how->geometry().top(), help->geometry().top());
    QStringList sections;
    for (QFrame* f : view.findChildren<QFrame*>()) {
        // QLabel derives from QFrame, so findChildren returns the labels too. Comparing the meta
        // object keeps plain frames and leaves out subclasses, and with them the labels.
        if (f->metaObject() == &QFrame::staticMetaObject) sections << f->objectName();
    }
    EXPECT_EQ(sections, (QStringList{"settings-how-it-works", "settings-help"}));

    auto* text = view.findChild<QLabel*>(QStringLiteral("settings-how-it-works-text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().toStdString(),
              "Record a display, a window or an area with sound, microphone and webcam. Stop from the tray icon or "
              "with Ctrl+Alt+Super+R. The real pointer is hidden while recording; the editor draws a smooth one and "
              "zooms in where you click.");

    auto* support = view.findChild<QLabel*>(QStringLiteral("settings-support"));
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->text(), QStringLiteral("Support: ") + Support::supportAddress());
    EXPECT_TRUE(support->textInteractionFlags() & Qt::TextSelectableByMouse);
    auto* version = view.findChild<QLabel*>(QStringLiteral("settings-version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text().toStdString(), "Version 0.1.0");
    EXPECT_LT(version->font().pointSizeF(), support->font().pointSizeF());

    // Nothing that changes a setting: the one button is the feature request.
    EXPECT_EQ(view.findChildren<QPushButton*>().size(), 1);
}

TEST_F(SettingsWindow, RequestAFeatureOpensTheMailLink) {
    SettingsView view(desktop);
    view.show();
    auto* button = view.findChild<QPushButton*>(QStringLiteral("settings-request-feature"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), "Request a feature");
    // The click is delivered synchronously, so the stub's list can be read right after it, without
    // waiting on the event loop.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened[0], Support::featureRequestURL());
}

}  // namespace
}  // namespace cvl
