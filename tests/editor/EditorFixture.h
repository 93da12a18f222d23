#pragma once
// Editors of projects made at test time, for the widget tests: a store in a private folder, the
// screen movies generated once per test run (support/SharedMedia.h) and copied into each project's
// folder, and an
// EditorView shown (offscreen) at the main window's smallest size.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <filesystem>
#include <memory>

#include "editor/EditorModel.h"
#include "editor/EditorView.h"
#include "editor/ExportRun.h"
#include "store/ProjectStore.h"
#include "support/ProjectFixture.h"
#include "support/QtWidgetsApp.h"

namespace cvl::test {

struct EditorProject {
    double seconds = 4;
    bool sound = true;
    bool imported = false;  // no pointer data, source imported, no clicks
    bool webcam = false;
    int keys = 0;
    bool missingMovie = false;
};

class EditorFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        widgetsApp();
        soundMovie_ = sharedScreenMovie(RecordingSpec().lasting(4).size(320, 200).sound({4}));
        silentMovie_ = sharedScreenMovie(RecordingSpec().lasting(4).size(320, 200).sound({}));
        webcamMovie_ = sharedWebcamMovie(4);
        ASSERT_FALSE(soundMovie_.empty() || silentMovie_.empty() || webcamMovie_.empty());
    }
    void SetUp() override {
        qputenv("XDG_CACHE_HOME", QByteArray((root_.path() / "cache").c_str()));
        store_ = std::make_unique<ProjectStore>(root_.path() / "Projects");
    }
    void TearDown() override {
        view_.reset();
        store_.reset();
    }

    // A saved project in the store with its movie in place, as a recording or an import leaves it.
    Project makeProject(const EditorProject& spec = {}) {
        const ProjectStore::NewFolder made = store_->newFolder();
        Project p;
        p.id = made.id;
        p.name = "Test recording";
        p.meta.videoFile = "screen.mov";
        p.meta.width = 320;
        p.meta.height = 200;
        p.meta.duration = spec.seconds;
        p.meta.fps = 30;
        p.meta.hasAudio = spec.sound;
        if (!spec.missingMovie)
            std::filesystem::copy_file(spec.sound ? soundMovie_ : silentMovie_, made.folder / "screen.mov");
        if (spec.imported) {
            p.meta.source = RecordingSource::imported;
        } else {
            for (int i = 0; i <= int(spec.seconds * 60); ++i) {
                const double t = i / 60.0;
                p.meta.cursor.push_back({t, 0.1 + 0.8 * t / spec.seconds, 0.3 + 0.4 * t / spec.seconds});
            }
            for (double t = 0.5; t < spec.seconds; t += 1.0)
                p.meta.clicks.push_back({UUID::random(), t, 0.5, 0.5, false});
        }
        if (spec.webcam) {
            std::filesystem::copy_file(webcamMovie_, made.folder / "webcam.mov");
            p.meta.webcamFile = "webcam.mov";
        }
        for (int i = 0; i < spec.keys; ++i) p.meta.keys.push_back(0.5 + i);
        EXPECT_TRUE(store_->save(p));
        return *store_->project(p.id);
    }

    // An editor of `project`, shown at 980 × 640; waits for the first preview build unless told not to.
    EditorView& open(const Project& project, bool waitForPreview = true) {
        view_ = std::make_unique<EditorView>(*store_, project);
        view_->resize(980, 640);
        view_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        if (waitForPreview) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return view_->model().outputDuration() > 0; }, 20000));
        }
        return *view_;
    }

    EditorModel& model() { return view_->model(); }

    // The visible widget of type T with that objectName (accessibility identifier) in the editor.
    template <typename T = QWidget>
    T* find(const QString& name) {
        for (T* w : view_->findChildren<T*>(name))
            if (w->isVisibleTo(view_.get())) return w;
        return nullptr;
    }
    // The visible widget of type T whose accessible name is `label`.
    template <typename T = QWidget>
    T* labelled(const QString& label) {
        for (T* w : view_->findChildren<T*>())
            if (w->accessibleName() == label && w->isVisibleTo(view_.get())) return w;
        return nullptr;
    }
    // Presses a visible button by objectName (or accessible name when none has that objectName).
    void press(const QString& name) {
        QAbstractButton* b = find<QAbstractButton>(name);
        if (b == nullptr) b = labelled<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        ASSERT_TRUE(b->isEnabled()) << name.toStdString();
        // Near the left edge: a check box takes presses only on its box and its text.
        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(std::min(12, b->width() / 2), b->height() / 2));
    }
    void showTab(const char* raw) { press(QStringLiteral("tab-") + QLatin1String(raw)); }

    static inline std::filesystem::path soundMovie_, silentMovie_, webcamMovie_;
    TempFolder root_{"cvl-editor"};
    std::unique_ptr<ProjectStore> store_;
    std::unique_ptr<EditorView> view_;
};

}  // namespace cvl::test
