// The export tab driven through its widgets: the summary, real MP4 and GIF exports to a place
// chosen in the save dialog, progress, stopping, and a destination that cannot be written.

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <fstream>

#include "editor/EditorFixture.h"
#include "editor/ExportPanel.h"
#include "ui/Brand.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// Takes the URLs the panel asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class ExportPanelTest : public test::EditorFixture {
protected:
    ExportPanel* panel() { return view_->findChild<ExportPanel*>("export-panel"); }
    QString text(const char* name) { return find<QLabel>(name) ? find<QLabel>(name)->text() : "<hidden>"; }
    void choose(const char* picker, const char* segment) {
        QWidget* p = find(picker);
        ASSERT_NE(p, nullptr) << picker;
        for (QAbstractButton* b : p->findChildren<QAbstractButton*>())
            if (b->text() == segment) return QTest::mouseClick(b, Qt::LeftButton);
        FAIL() << segment;
    }
    // Presses Export and answers the save dialog with `file`.
    void exportTo(const fs::path& file, const QString& proposed) {
        press("export");
        QFileDialog* dialog = panel()->saveDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith("/" + proposed))
            << dialog->selectedFiles().value(0).toStdString();
        dialog->selectFile(QString::fromStdString(file.string()));
        if (fs::exists(file)) {
            // The dialog asks before replacing a file; say yes.
            QTimer::singleShot(0, [] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                    box->button(QMessageBox::Yes)->click();
            });
        }
        static_cast<QDialog*>(dialog)->accept();
    }
    bool waitIdle() {
        return QTest::qWaitFor([&] { return !view_->run().job(); }, 60000);
    }
};

TEST_F(ExportPanelTest, SummaryFollowsFormatAndSize) {
    open(makeProject());
    showTab("export");
    EXPECT_EQ(text("export-summary"), "1920 \u00d7 1080, 0:04.0 long");
    choose("export-format", "GIF");
    EXPECT_EQ(text("export-summary"), "480 \u00d7 270, 0:04.0 long");
    EXPECT_EQ(find("export-codec"), nullptr);
    choose("gif-size", "Large");
    EXPECT_EQ(view_->run().options().gifLongSide, 640);
    choose("export-format", "MP4");
    choose("export-size", "720p");
    EXPECT_EQ(text("export-summary"), "1280 \u00d7 720, 0:04.0 long");
    EXPECT_TRUE(find("export")->isEnabled());
}

TEST_F(ExportPanelTest, ExportsAnMp4ThenAGifToTheChosenPlace) {
    Project p = makeProject();
    p.name = "Demo: take/1";
    ASSERT_TRUE(store_->save(p));
    open(p);
    showTab("export");
    choose("export-size", "720p");
    const fs::path mp4 = root_.path() / "out" / "clip.mp4";
    fs::create_directories(mp4.parent_path());
    exportTo(mp4, "Demo- take-1.mp4");
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("export-progress") != nullptr; }, 5000));
    EXPECT_TRUE(text("export-progress-text").startsWith("Exporting\u2026 "))
        << text("export-progress-text").toStdString();
    EXPECT_FALSE(find("export-format")->isEnabled());
    EXPECT_TRUE(find("export-size")->isEnabled());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(text("export-done").startsWith("Exported clip.mp4 (")) << text("export-done").toStdString();
    const auto video = test::ffprobeVideo(mp4);
    EXPECT_EQ(video.at("codec_name"), "h264");
    EXPECT_EQ(video.at("width"), "1280");
    EXPECT_NE(find("export"), nullptr);
    EXPECT_TRUE(find("export-format")->isEnabled());

    choose("export-format", "GIF");
    const fs::path gif = root_.path() / "out" / "clip.gif";
    exportTo(gif, "Demo- take-1.gif");
    EXPECT_EQ(find("export-done"), nullptr);  // the last result goes at once
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(test::ffprobeVideo(gif).at("codec_name"), "gif");
    EXPECT_EQ(test::ffprobeVideo(gif).at("width"), "480");
    EXPECT_TRUE(text("export-done").startsWith("Exported clip.gif ("));

    // Share… copies the file as a file and opens it; the reveal falls back to opening the folder
    // when no file manager answers.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    panel()->shareMenu()->findChild<QAction*>("share-copy")->trigger();
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->urls().value(0).toLocalFile().toStdString(), gif.string());
    panel()->shareMenu()->findChild<QAction*>("share-open")->trigger();
    EXPECT_EQ(catcher.opened.value(0).toLocalFile().toStdString(), gif.string());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    press("export-reveal");
    EXPECT_TRUE(QTest::qWaitFor([&] { return catcher.opened.size() == 2; }, 5000));
    QDesktopServices::unsetUrlHandler("file");
}

// Renaming the open project in the library reaches its editor: the window title and the name the
// save dialog proposes are the new name.
TEST_F(ExportPanelTest, ARenameInTheLibraryReachesTheTitleAndTheProposedName) {
    const Project project = makeProject();
    open(project);
    QSignalSpy titles(view_.get(), &QWidget::windowTitleChanged);
    store_->rename(project.id, "Launch demo");
    EXPECT_EQ(view_->windowTitle().toStdString(), "Launch demo");
    EXPECT_EQ(titles.count(), 1);
    showTab("export");
    press("export");
    QFileDialog* dialog = panel()->saveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith("/Launch demo.mp4")) << dialog->selectedFiles().value(0).toStdString();
    dialog->reject();
}

TEST_F(ExportPanelTest, StopEndsWithoutMessageAndKeepsTheFileThere) {
    open(makeProject());
    showTab("export");
    choose("export-size", "4K");
    const fs::path file = root_.path() / "kept.mp4";
    std::ofstream(file) << "old";
    exportTo(file, "Test recording.mp4");
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("export-stop") != nullptr; }, 5000));
    press("export-stop");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(find("export-error"), nullptr);
    EXPECT_EQ(find("export-done"), nullptr);
    EXPECT_NE(find("export"), nullptr);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(ExportPanelTest, UnwritableDestinationShowsTheError) {
    open(makeProject());
    showTab("export");
    choose("export-size", "720p");
    std::ofstream(root_.path() / "plain") << "x";
    // The dialog will not take a folder that is a file, so the export starts as the dialog would.
    view_->run().start(model().project(), model().folder(), root_.path() / "plain" / "clip.mp4");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(text("export-error").toStdString(),
              "The export could not be written. The folder for “clip.mp4” does not exist.");
    EXPECT_EQ(find("export-done"), nullptr);
}

// A screen movie whose second half is gone (a copy cut short): the file is made and shown as the
// result, with the notice that it is incomplete beside it, not as an error.
TEST_F(ExportPanelTest, AHalfLengthScreenMovieShowsTheNoticeBesideTheResult) {
    const Project p = makeProject();
    const fs::path movie = store_->folder(p.id) / "screen.mov";
    // The index at the front, so the movie still opens once its end is cut away; made once per
    // test run (support/SharedMedia.h).
    const std::string command =
        "ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x200:rate=30:duration=4 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=4 -map 0:v -map 1:a -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p -g 15 -c:a aac -b:a 96k -ac 2 -movflags +faststart";
    const fs::path whole = test::sharedFile("index-first", "mov", command, [&](const fs::path& to) {
        return test::runQuietly(command + " " + test::shellQuote(to));
    });
    ASSERT_TRUE(test::copyShared(whole, movie));
    fs::resize_file(movie, fs::file_size(movie) / 2);
    open(p);
    showTab("export");
    choose("export-size", "720p");
    const fs::path file = root_.path() / "half.mp4";
    exportTo(file, "Test recording.mp4");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(find("export-error"), nullptr) << text("export-error").toStdString();
    EXPECT_TRUE(text("export-done").startsWith("Exported half.mp4 (")) << text("export-done").toStdString();
    const std::string notice = text("export-notice").toStdString();
    EXPECT_EQ(notice.rfind("The recording's media ends after ", 0), 0u) << notice;
    EXPECT_NE(notice.find(" seconds of the 4.0 the project expects, so the export is incomplete."), std::string::npos)
        << notice;
    EXPECT_NE(find<QLabel>("export-notice")->palette().color(QPalette::WindowText), Brand::cut.qColor());
    EXPECT_FALSE(test::probeMovie(file).empty());

    // The next export starts without the last one's notice (and need not be finished to show it).
    view_->run().start(model().project(), model().folder(), root_.path() / "again.mp4");
    EXPECT_EQ(find("export-notice"), nullptr);
    view_->run().stop();
    ASSERT_TRUE(waitIdle());
}

TEST_F(ExportPanelTest, CancelledDialogExportsNothingButSaves) {
    open(makeProject());
    showTab("export");
    Project p = model().project();
    p.edit.shadow = 0.9;
    model().setProject(p);
    press("export");
    store_->flushSaves();  // the store writes on its own thread
    ProjectStore reread(root_.path() / "Projects");
    EXPECT_DOUBLE_EQ(reread.project(p.id)->edit.shadow, 0.9);
    panel()->saveDialog()->reject();
    EXPECT_FALSE(view_->run().job());
}

}  // namespace
}  // namespace cvl

#include "ExportPanelTest.moc"
