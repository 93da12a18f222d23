/*
 * Checks the brand colours and which top-level window MainWindowOpener::show() brings back. The
 * opener's action outlives a single test, so the fixture clears it around each one; tests that
 * leave it empty exercise the fallback, which has to choose among the widgets alive in the
 * process. Every window is owned by a unique_ptr local to its test, so none is left for the next
 * test's fallback to find.
 */
#include "ui/Brand.h"
#include "ui/MainWindowOpener.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace cvl {
namespace {

// Safe to call repeatedly, as only the first call constructs. The platform has to be set before
// that, because QApplication reads it while being constructed, and argc and argv are static
// because it keeps referring to them.
QApplication* widgetsApp() {
    if (QApplication::instance() == nullptr) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "cvl-ui-tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // kept for the life of the process
    }
    return qobject_cast<QApplication*>(QApplication::instance());
}

TEST(Brand, ColoursAreTheOpaqueSrgbValues) {
    struct Case {
        Brand::Color color;
        double r, g, b;
    };
    for (const Case& c : {Case{Brand::accent, 0.45, 0.27, 0.96}, Case{Brand::cut, 0.93, 0.22, 0.36},
                          Case{Brand::speed, 0.98, 0.55, 0.10}, Case{Brand::mark, 0.98, 0.80, 0.10}}) {
        const QColor q = c.color;
        EXPECT_NEAR(q.redF(), c.r, 1e-3);
        EXPECT_NEAR(q.greenF(), c.g, 1e-3);
        EXPECT_NEAR(q.blueF(), c.b, 1e-3);
        EXPECT_EQ(q.alphaF(), 1.0);
    }
    EXPECT_EQ(Brand::accentColor(), Brand::accent.qColor());
}

// Each test starts with no stored action and no windows of its own left behind.
class MainWindowOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetsApp();
        MainWindowOpener::setAction({});
    }
    // The stored lambdas capture a test's locals by reference, so one left behind would dangle.
    void TearDown() override { MainWindowOpener::setAction({}); }
};

TEST_F(MainWindowOpenerTest, WithoutActionUnminimisesAndShowsTheFirstOrdinaryWindow) {
    auto tool = std::make_unique<QWidget>(nullptr, Qt::Tool);
    auto tray = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    auto dialog = std::make_unique<QDialog>();
    auto main = std::make_unique<QWidget>();
    auto second = std::make_unique<QWidget>();
    // winId() creates the native window without showing it, so the tool and the dialog exist as
    // hidden candidates.
    tool->winId();
    tray->show();
    dialog->winId();
    main->showMinimized();
    ASSERT_TRUE(main->isMinimized());
    // Leaves a created but hidden ordinary window: a fallback that raised more than one would make
    // it visible.
    second->show();
    second->hide();

    MainWindowOpener::show();

    EXPECT_TRUE(main->isVisible());
    EXPECT_FALSE(main->isMinimized());
    EXPECT_FALSE(tool->isVisible());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(second->isVisible()) << "only the first ordinary window is brought forward";
}

TEST_F(MainWindowOpenerTest, WithOnlyPanelsAndDialogsNoWindowChanges) {
    auto tool = std::make_unique<QWidget>(nullptr, Qt::Tool);
    auto popup = std::make_unique<QWidget>(nullptr, Qt::Popup);
    auto dialog = std::make_unique<QDialog>();
    // Minimised so that wrongly restoring it would show in isMinimized().
    tool->showMinimized();

    MainWindowOpener::show();

    EXPECT_TRUE(tool->isMinimized());
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(MainWindowOpenerTest, StoredActionIsUsedAndTheFallbackLeftAlone) {
    auto main = std::make_unique<QWidget>();
    main->showMinimized();
    int first = 0, latest = 0;
    MainWindowOpener::setAction([&] { ++first; });
    MainWindowOpener::setAction([&] { ++latest; });  // each showing of the main window replaces it
    ASSERT_TRUE(MainWindowOpener::hasAction());

    MainWindowOpener::show();

    EXPECT_EQ(first, 0);
    EXPECT_EQ(latest, 1);
    EXPECT_TRUE(main->isMinimized()) << "un-minimising is the action's business";
}

TEST_F(MainWindowOpenerTest, ClosedMainWindowIsShownAgainByTheFallback) {
    auto main = std::make_unique<QWidget>();
    main->show();
    // Without Qt::WA_DeleteOnClose, close() only hides the widget, so the pointer stays valid.
    main->close();
    ASSERT_FALSE(main->isVisible());

    MainWindowOpener::show();

    EXPECT_TRUE(main->isVisible());
}

}  // namespace
}  // namespace cvl
