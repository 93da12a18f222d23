// The new-recording sheet on a real desktop (the test X server with openbox): it opens centred on
// its parent window every time.

#include <QWidget>

#include <gtest/gtest.h>

#include "recorder/RecordSheet.h"
#include "support/RecorderTestSupport.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

TEST(RecordSheetPlacement, OpensCentredOnItsParentEveryTime) {
    CVL_NEED_APP("xcb");
    test::WindowManager wm;
    if (!wm.running()) GTEST_SKIP() << "openbox did not start";
    test::TempFolder dir("cvl-sheet-placement");
    test::FakeDesktop desktop;
    ProjectStore store(dir / "Projects");
    Recorder recorder(desktop.platform());
    QWidget parent;
    parent.setWindowTitle(QStringLiteral("Parent"));
    parent.resize(1000, 680);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));

    for (int i = 0; i < 20; ++i) {
        // Now here, now there, as the user leaves it.
        parent.move(60 + 37 * i, 40 + 13 * i);
        ASSERT_TRUE(test::waitFor([&] { return parent.pos() == QPoint(60 + 37 * i, 40 + 13 * i); })) << i;
        auto* sheet = new RecordSheet(recorder, store, &parent);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        recorder.setShowSheet(true);
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet)) << i;
        ASSERT_TRUE(test::waitFor([&] { return !recorder.loading(); })) << i;
        QTest::qWait(50);
        const QPoint offset = sheet->frameGeometry().center() - parent.frameGeometry().center();
        EXPECT_LE(std::abs(offset.x()), 2)
            << "opening " << i << " at " << sheet->frameGeometry().x() << "," << sheet->frameGeometry().y();
        // The height grows by the loading row while the lists are fetched; the top stays put.
        EXPECT_LE(std::abs(offset.y()), 40)
            << "opening " << i << " at " << sheet->frameGeometry().x() << "," << sheet->frameGeometry().y();
        QPointer<RecordSheet> gone(sheet);
        sheet->reject();
        ASSERT_TRUE(test::waitFor([&] { return gone.isNull(); })) << i;
    }
}

}  // namespace
}  // namespace cvl
