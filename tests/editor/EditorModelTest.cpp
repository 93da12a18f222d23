// The editor model on a real project folder (made at test time) with a real preview player.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

#include "editor/EditorModel.h"
#include "media/Player.h"
#include "media/PreviewProxy.h"
#include "store/ProjectStore.h"
#include "support/ProjectFixture.h"
#include "support/QtTestApp.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

class EditorModelTest : public testing::Test {
protected:
    void SetUp() override {
        test::qtApp();
        store = std::make_unique<ProjectStore>(root.path());
        auto made = store->newFolder();
        test::RecordingSpec spec;
        spec.lasting(4).sound({});
        ASSERT_TRUE(test::copyShared(test::sharedScreenMovie(spec), made.folder / "screen.mov"));
        project.id = made.id;
        project.name = "Model test";
        project.meta.width = spec.width;
        project.meta.height = spec.height;
        project.meta.duration = spec.seconds;
        project.meta.fps = spec.fps;
        ClickEvent click;
        click.t = 1;
        project.meta.clicks = {click};
        ASSERT_TRUE(store->save(project));
        model = std::make_unique<EditorModel>(project, *store);
    }

    // Starts the model and waits for the first build to show a frame.
    void startAndWait() {
        model->start();
        ASSERT_TRUE(test::runLoopUntil([&] { return model->outputDuration() > 0 && model->frame(); }, 10s));
    }

    // Runs the loop for `span`, collecting the items the player showed.
    std::set<PlayerItemID> itemsDuring(std::chrono::milliseconds span) {
        std::set<PlayerItemID> seen;
        test::runLoopUntil(
            [&] {
                seen.insert(model->player().currentItem());
                return false;
            },
            span);
        return seen;
    }

    test::TempFolder root{"cvl-editor"};
    std::unique_ptr<ProjectStore> store;
    Project project;
    std::unique_ptr<EditorModel> model;
};

TEST_F(EditorModelTest, TimelineEditRebuildsOnceAfterItsDebounce) {
    startAndWait();
    const PlayerItemID first = model->player().currentItem();
    QSignalSpy durations(model.get(), &EditorModel::outputDurationChanged);
    for (int i = 1; i <= 10; ++i) {
        Project p = model->project();
        p.edit.trimStart = 0.05 * i;
        model->setProject(p);
        test::runLoopFor(20ms);
        EXPECT_EQ(model->player().currentItem(), first) << "no rebuild before the edits stop";
    }
    std::set<PlayerItemID> seen = itemsDuring(1500ms);
    seen.erase(first);
    EXPECT_EQ(seen.size(), 1u) << "one rebuild for the burst";
    EXPECT_NEAR(model->outputDuration(), 3.5, 0.05);
    EXPECT_EQ(durations.count(), 1);
}

TEST_F(EditorModelTest, StyleEditRestylesWithoutRebuilding) {
    startAndWait();
    const PlayerItemID first = model->player().currentItem();
    auto before = model->frame();
    const std::uint32_t corner = before->at(2, 2);
    Project p = model->project();
    p.edit.background = Background::solid(RGBA{1, 0, 0, 1});
    model->setProject(p);
    ASSERT_TRUE(test::runLoopUntil([&] { return model->frame() && model->frame()->at(2, 2) != corner; }, 3s))
        << "the new look reaches the frame on screen";
    EXPECT_EQ(model->player().currentItem(), first);
    EXPECT_EQ(model->frame()->at(2, 2), 0xFFFF0000u);
    EXPECT_EQ(model->frameImage().pixel(2, 2), 0xFFFF0000u) << "the image shares the frame's pixels";
}

TEST_F(EditorModelTest, FiftyQuickEditsSaveOnceAndEqualValuesDoNothing) {
    QSignalSpy saves(store.get(), &ProjectStore::projectsChanged);
    QSignalSpy changes(model.get(), &EditorModel::projectChanged);
    model->setProject(model->project());
    EXPECT_EQ(changes.count(), 0);
    for (int i = 0; i < 50; ++i) {
        Project p = model->project();
        p.edit.padding = 0.01 + 0.001 * i;
        model->setProject(p);
        test::runLoopFor(5ms);
    }
    EXPECT_EQ(changes.count(), 50);
    EXPECT_EQ(saves.count(), 0);
    test::runLoopFor(900ms);
    EXPECT_EQ(saves.count(), 1);
    EXPECT_NEAR(store->project(project.id)->edit.padding, 0.059, 1e-9);
}

TEST_F(EditorModelTest, FailedBuildSetsTheErrorAndTheNextSuccessClearsIt) {
    const auto movie = store->folder(project.id) / "screen.mov";
    const auto aside = store->folder(project.id) / "aside.mov";
    std::filesystem::rename(movie, aside);
    model->start();
    ASSERT_TRUE(test::runLoopUntil([&] { return model->loadError().has_value(); }, 10s));
    EXPECT_EQ(*model->loadError(), "The recording could not be read. The recording file is missing.");
    EXPECT_EQ(model->outputDuration(), 0);
    EXPECT_EQ(model->player().currentItem(), 0u);
    model->togglePlay();
    EXPECT_FALSE(model->playing()) << "nothing to play";

    std::filesystem::rename(aside, movie);
    Project p = model->project();
    p.edit.trimStart = 1;
    model->setProject(p);
    ASSERT_TRUE(test::runLoopUntil([&] { return model->outputDuration() > 0; }, 10s));
    EXPECT_FALSE(model->loadError());
}

TEST_F(EditorModelTest, BuildOvertakenByANewerTimelineEditIsDropped) {
    startAndWait();
    const PlayerItemID first = model->player().currentItem();
    Project p = model->project();
    p.edit.trimStart = 1;
    model->setProject(p);
    model->rebuild();  // starts a build of trim 1 now
    p.edit.trimStart = 2;
    model->setProject(p);  // makes that build stale before it can finish on the main thread
    std::set<PlayerItemID> seen = itemsDuring(1500ms);
    seen.erase(first);
    EXPECT_EQ(seen.size(), 1u) << "only the current edit's build is shown";
    EXPECT_NEAR(model->outputDuration(), 2, 0.05);
}

TEST_F(EditorModelTest, SeeksClampAndThePlayheadFollowsThroughCutsAndSpeedUps) {
    Project p = model->project();
    EditOps::addCut(p.edit, 1, 2, 4);
    EditOps::addSpeed(p.edit, 2, 4, 2, 4);
    model->setProject(p);
    startAndWait();
    EXPECT_NEAR(model->outputDuration(), 2, 0.02);  // 1 s, then 2 s at twice the speed

    model->seek(-3);
    EXPECT_EQ(model->time(), 0);
    model->seek(NAN);
    EXPECT_EQ(model->time(), 0);
    model->seek(1000);
    EXPECT_EQ(model->time(), 4);
    model->seek(1.5);  // inside the cut: the player goes to output 1 (recording 2)
    EXPECT_EQ(model->time(), 1.5);
    ASSERT_TRUE(test::runLoopUntil([&] { return std::fabs(model->player().currentTime() - 1) < 1e-3; }, 3s));

    model->seek(0.5);
    test::runLoopFor(200ms);
    model->togglePlay();
    double last = model->time();
    bool sawSpedUp = false;
    test::runLoopUntil(
        [&] {
            const double t = model->time();
            EXPECT_GE(t, last - 1e-9);
            EXPECT_FALSE(t > 1.01 && t < 1.99) << "the cut is never shown, t = " << t;
            if (t > 2.2) sawSpedUp = true;
            last = t;
            return !model->playing() && t > 3.5;
        },
        5s);
    EXPECT_TRUE(sawSpedUp);
    EXPECT_FALSE(model->playing()) << "paused at the end";
    EXPECT_NEAR(model->time(), 4, 0.1);

    model->togglePlay();  // at the end: starts again from the first piece
    EXPECT_TRUE(model->playing());
    EXPECT_EQ(model->time(), 0);
    ASSERT_TRUE(test::runLoopUntil([&] { return model->time() > 0.2; }, 3s));
    model->togglePlay();
    EXPECT_FALSE(model->playing());
}

TEST_F(EditorModelTest, StopAndSaveNowWriteAtOnceUnderTheStoresName) {
    startAndWait();
    QSignalSpy changes(model.get(), &EditorModel::projectChanged);
    store->rename(project.id, "Renamed in the library");
    EXPECT_EQ(model->project().name, "Renamed in the library") << "a rename in the library reaches the editor";
    EXPECT_EQ(changes.count(), 1);
    QSignalSpy saves(store.get(), &ProjectStore::projectsChanged);
    Project p = model->project();
    p.name = "The working copy's own name";
    p.edit.shadow = 0.1;
    model->setProject(p);
    model->saveNow();
    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(store->project(project.id)->edit.shadow, 0.1);
    EXPECT_EQ(store->project(project.id)->name, "Renamed in the library");
    EXPECT_EQ(model->project().name, "The working copy's own name") << "the working copy keeps its fields";

    p.edit.shadow = 0.2;
    model->setProject(p);
    model->stop();
    EXPECT_EQ(saves.count(), 2);
    EXPECT_EQ(store->project(project.id)->edit.shadow, 0.2);
    test::runLoopFor(800ms);
    EXPECT_EQ(saves.count(), 2) << "the pending save was cancelled";

    store->deleteProject(project.id);
    model->saveNow();
    EXPECT_FALSE(store->project(project.id)) << "a deleted project is not written again";
}

// A model closed while its build runs or its seek is under way ends both with it: the answers that
// come later reach nothing, and (under the sanitisers) no waiting coroutine is left behind.
TEST_F(EditorModelTest, ClosingMidBuildOrMidSeekLeavesNothingWaiting) {
    model->start();  // the first build is under way
    model.reset();
    test::runLoopFor(300ms);

    model = std::make_unique<EditorModel>(project, *store);
    startAndWait();
    for (double t : {0.5, 1.5, 2.5}) model->seek(t);  // seeks still waiting for the player
    model.reset();
    test::runLoopFor(300ms);
    SUCCEED();
}

TEST_F(EditorModelTest, CommandsWriteThroughTheModel) {
    model->seek(2);
    model->addZoomHere();
    ASSERT_EQ(model->project().edit.zooms.size(), 1u);
    EXPECT_EQ(model->selectedZoom(), model->project().edit.zooms[0].id);
    ASSERT_TRUE(model->selected());
    model->deleteZoom(model->project().edit.zooms[0].id);
    EXPECT_TRUE(model->project().edit.zooms.empty());
    EXPECT_FALSE(model->selectedZoom());

    QSignalSpy selection(model.get(), &EditorModel::hasSelectionChanged);
    model->setMarkIn(3);
    model->setMarkOut(1);
    EXPECT_TRUE(model->hasSelection());
    model->cutSelection();
    ASSERT_EQ(model->project().edit.cuts.size(), 1u);
    EXPECT_EQ(model->project().edit.cuts[0].start, 1);
    EXPECT_FALSE(model->markIn());
    EXPECT_EQ(selection.count(), 2);

    model->seek(2);
    QSignalSpy projectNews(model.get(), &EditorModel::projectChanged);
    model->markTap(0.5, 0.5);  // a click at 2 s, between the one at 1 s and none after
    model->seek(0.5);
    model->markTap(0.5, 0.5);
    // One announcement per click, and the project it announces is already in time order.
    EXPECT_EQ(projectNews.count(), 2);
    ASSERT_EQ(model->project().meta.clicks.size(), 3u);
    EXPECT_EQ(model->project().meta.clicks[0].t, 0.5);
    EXPECT_EQ(model->project().meta.clicks[2].t, 2);

    model->autoZoom();
    EXPECT_FALSE(model->project().edit.zooms.empty());
}

// The preview copy: made in the background only when asked and only once the preview shows its first
// frame, the preview rebuilt from it once it is complete, and nothing half-made left by a model
// closed while making it.
TEST_F(EditorModelTest, PreviewCopyIsMadeInTheBackgroundWhenAskedAndThenPreviewedFrom) {
    const auto movie = model->folder() / "screen.mov";
    const auto copy = previewproxy::pathFor(movie);
    startAndWait();
    test::runLoopFor(300ms);
    EXPECT_FALSE(std::filesystem::exists(copy)) << "not asked for";
    model.reset();

    model = std::make_unique<EditorModel>(project, *store);
    model->setMakesPreviewCopy(true);
    startAndWait();
    const std::int64_t rebuildsBefore = model->activity().rebuilds;
    ASSERT_TRUE(test::runLoopUntil([&] { return previewproxy::isReady(movie); }, 30s));
    // The preview moves over to the copy by a rebuild, and shows the frame the playhead is on.
    ASSERT_TRUE(test::runLoopUntil([&] { return model->activity().rebuilds > rebuildsBefore; }, 10s));
    const PlayerItemID fromCopy = model->player().currentItem();
    model->seek(2.5);
    ASSERT_TRUE(test::runLoopUntil([&] { return model->player().currentItem() == fromCopy && model->frame(); }, 10s));
    EXPECT_DOUBLE_EQ(model->time(), 2.5);
    EXPECT_FALSE(model->loadError());

    // A copy already there is not made again.
    model = std::make_unique<EditorModel>(project, *store);
    model->setMakesPreviewCopy(true);
    const auto madeAt = std::filesystem::last_write_time(copy);
    startAndWait();
    ASSERT_TRUE(test::runLoopUntil([&] { return !model->makingPreviewCopy(); }, 10s));
    EXPECT_EQ(std::filesystem::last_write_time(copy), madeAt);

    // Closed while the copy is being made: no part file stays.
    model.reset();
    std::filesystem::remove(copy);
    model = std::make_unique<EditorModel>(project, *store);
    model->setMakesPreviewCopy(true);
    model->start();
    EXPECT_FALSE(model->makingPreviewCopy()) << "the copy began before the preview's first frame";
    ASSERT_TRUE(test::runLoopUntil([&] { return model->makingPreviewCopy(); }, 10s));
    EXPECT_TRUE(model->frame());
    model.reset();
    for (const auto& entry : std::filesystem::directory_iterator(movie.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace cvl
