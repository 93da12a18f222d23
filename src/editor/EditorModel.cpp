/*
 * Holds the project being edited and keeps the player, the playhead and the stored project in step
 * with it. Edit commands change a copy and pass it to setProject, which compares old and new and
 * starts a timer for a full rebuild or for a restyle that keeps the built composition, and one for
 * saving. A rebuild runs off the main thread, and its composition is used only if the timeline is
 * still the one it was made from. Playhead times are recording times and are converted through
 * timeline() on their way to and from the player. start attaches the observers and builds at once;
 * stop detaches them and saves.
 */
#include "editor/EditorModel.h"

#include <QCoroTask>

#include <cmath>
#include <utility>

#include "editor/PlayerGlue.h"
#include "export/CompositionBuilder.h"
#include "export/ExportFiles.h"
#include "media/Player.h"
#include "media/PreviewProxy.h"
#include "model/CVLError.h"
#include "render/RenderPlan.h"
#include "store/Await.h"
#include "store/ProjectStore.h"
#include "store/Property.h"

namespace cvl {

namespace {

// The same frame size that EditOps::tapPosition lays out, so a tap's fractions refer to the same
// video rectangle.
Layout::Size previewSize(const Project& project) {
    return Layout::outputSize(project.edit.aspect, EditOps::previewShortSide);
}

// Serves both the full build and the restyle. The project may be newer than the one built was made
// from, as long as their timeline keys agree, because the timeline and track identifiers come from
// built.
VideoComposition previewComposition(const Project& project, const std::filesystem::path& folder,
                                    const BuiltComposition& built) {
    auto plan = RenderPlan::make(project, folder, previewSize(project), built.timeline, built.screenTrackID,
                                 built.webcamTrackID);
    return CompositionBuilder::makeVideoComposition(built.composition, plan, EditorModel::previewFps);
}

}  // namespace

EditorModel::EditorModel(Project project, ProjectStore& store, QObject* parent)
    : QObject(parent),
      project_(std::move(project)),
      player_(makePreviewPlayer()),
      folder_(store.folder(project_.id)),
      store_(store),
      alive_(std::make_shared<bool>(true)) {
    player_->setActionAtItemEnd(Player::ActionAtItemEnd::pause);
    // Starting a running timer begins its wait again, so a drag with many changes leads to one
    // build or save after the last of them.
    for (QTimer* timer : {&rebuildTimer_, &restyleTimer_, &saveTimer_}) timer->setSingleShot(true);
    rebuildTimer_.setInterval(rebuildDelayMs);
    restyleTimer_.setInterval(restyleDelayMs);
    saveTimer_.setInterval(saveDelayMs);
    connect(&rebuildTimer_, &QTimer::timeout, this, &EditorModel::rebuild);
    connect(&restyleTimer_, &QTimer::timeout, this, &EditorModel::restyle);
    connect(&saveTimer_, &QTimer::timeout, this, &EditorModel::persist);
    player_->setFrameHandler([this] { emit frameChanged(); });
    // Remembered so that followLibraryName can tell a rename from any other change in the store.
    if (std::optional<Project> stored = store_.project(project_.id)) libraryName_ = stored->name;
    connect(&store_, &ProjectStore::projectsChanged, this, &EditorModel::followLibraryName);
}

void EditorModel::followLibraryName() {
    for (const Project& stored : store_.projects()) {
        if (stored.id != project_.id) continue;
        // Only a rename in the library: the model's own saves write the library's name unchanged.
        if (stored.name == libraryName_) return;
        // Stored even when the project already has this name, so the next comparison starts from
        // the library's present one.
        libraryName_ = stored.name;
        if (stored.name == project_.name) return;
        // The library has saved the name already, so nothing is scheduled.
        project_.name = stored.name;
        emit projectChanged();
        return;
    }
}

// The flag falls first, so a time or end report that arrives during teardown returns before it
// touches the model.
EditorModel::~EditorModel() {
    *alive_ = false;
    // A copy still being made stops between two frames and leaves nothing behind.
    copyStop_.request_stop();
    copyEnd_.wait();
    // The player's callbacks stop with it; builds still running finish into nothing.
    player_.reset();
}

// --- Observable state

void EditorModel::setProject(const Project& project) {
    // An edit that changed nothing ends here, without a signal, a build or a save.
    if (project == project_) return;
    Project old = std::move(project_);
    project_ = project;
    emit projectChanged();
    changed(old);
}

void EditorModel::setSelectedZoom(std::optional<UUID> id) {
    assignProperty(selectedZoom_, id, this, &EditorModel::selectedZoomChanged);
}

void EditorModel::setMarkIn(std::optional<double> t) {
    // Taken before the change because the selection is worked out from the marks, not stored. With
    // mark in at 2, moving mark out from 2.02 to 3 reports a new selection; from 3 to 4 it reports
    // none.
    const bool before = hasSelection();
    if (!assignProperty(markIn_, t, this, &EditorModel::markInChanged)) return;
    updateHasSelection(before);
}

void EditorModel::setMarkOut(std::optional<double> t) {
    const bool before = hasSelection();
    if (!assignProperty(markOut_, t, this, &EditorModel::markOutChanged)) return;
    updateHasSelection(before);
}

void EditorModel::updateHasSelection(bool before) {
    if (hasSelection() != before) emit hasSelectionChanged();
}

void EditorModel::setMarkingTaps(bool on) { assignProperty(markingTaps_, on, this, &EditorModel::markingTapsChanged); }

void EditorModel::setTab(InspectorTab tab) { assignProperty(tab_, tab, this, &EditorModel::tabChanged); }

bool EditorModel::hasSelection() const { return EditOps::hasSelection(markIn_, markOut_); }

void EditorModel::setTime(double t) { assignProperty(time_, t, this, &EditorModel::timeChanged); }

void EditorModel::setPlaying(bool on) { assignProperty(playing_, on, this, &EditorModel::playingChanged); }

void EditorModel::setLoadError(std::optional<std::string> message) {
    assignProperty(loadError_, std::move(message), this, &EditorModel::loadErrorChanged);
}

void EditorModel::setOutputDuration(double seconds) {
    assignProperty(outputDuration_, seconds, this, &EditorModel::outputDurationChanged);
}

Timeline EditorModel::timeline() const {
    // Between an edit and its rebuild this lags behind the project on purpose: it must describe
    // what the player holds, or times would be converted wrongly. The project's own settings serve
    // before the first build and after a failed one.
    if (built_) return built_->timeline;
    return Timeline(project_.meta.duration, project_.edit);
}

std::optional<ZoomSegment> EditorModel::selected() const {
    // The selected identifier can outlast its zoom, in which case the search below finds nothing.
    if (!selectedZoom_) return std::nullopt;
    for (const ZoomSegment& z : project_.edit.zooms)
        if (z.id == *selectedZoom_) return z;
    return std::nullopt;
}

std::shared_ptr<const PixelBuffer> EditorModel::frame() const { return player_->currentFrame(); }

QImage EditorModel::frameImage() const {
    auto buffer = player_->currentFrame();
    if (!buffer) return {};
    // The image borrows the pixels; the handle it carries keeps them alive until the last copy goes.
    auto* keep = new std::shared_ptr<const PixelBuffer>(buffer);
    return QImage(
        buffer->data(), buffer->width(), buffer->height(), qsizetype(buffer->stride()),
        QImage::Format_ARGB32_Premultiplied,
        [](void* p) { delete static_cast<std::shared_ptr<const PixelBuffer>*>(p); }, keep);
}

// --- Change handling

void EditorModel::changed(const Project& old) {
    // Tested first because a rebuild makes the video composition anew too, so a restyle on top
    // would be wasted. Clicks belong to the recording's data, not to the edit, and so need a test
    // of their own.
    if (old.edit.timelineKey() != project_.edit.timelineKey())
        scheduleRebuild();
    else if (old.edit != project_.edit)
        scheduleRestyle();
    else if (old.meta.clicks != project_.meta.clicks)
        scheduleRestyle();
    scheduleSave();
}

void EditorModel::scheduleRebuild() { rebuildTimer_.start(); }
void EditorModel::scheduleRestyle() { restyleTimer_.start(); }
void EditorModel::scheduleSave() { saveTimer_.start(); }

void EditorModel::persist() {
    std::optional<Project> stored = store_.project(project_.id);
    // A project no longer in the library is not written back.
    if (!stored) return;
    Project copy = project_;
    // The library's name wins, so saving an edit can't undo a rename.
    copy.name = stored->name;
    ++activity_.saves;
    store_.save(copy);
}

void EditorModel::saveNow() {
    // Stopped first, or the waiting timer would save a second time.
    saveTimer_.stop();
    persist();
}

// --- Building

void EditorModel::rebuild() {
    ++activity_.rebuilds;
    runBuild(project_, time_);
}

// Takes the project and time by value: the coroutine is still running after rebuild has returned,
// and project_ may change meanwhile.
QCoro::Task<> EditorModel::runBuild(Project from, double t0) {
    // Should the model go meanwhile, the build finishes into nothing.
    auto building = offMainThread(this, "cvl.edit.build", [from, folder = folder_, size = previewSize(from),
                                                           movie = screenMovie()] {
        // Asked when the build runs, so the first build after the copy is finished picks it up. An
        // empty path means there is no copy to read.
        const std::filesystem::path pictures =
            previewproxy::isReady(movie) ? previewproxy::pathFor(movie) : std::filesystem::path();
        return std::make_shared<BuiltComposition>(
            CompositionBuilder::buildNow(from, folder, size, previewFps, from.edit.includeAudio, pictures));
    });
    Outcome<std::shared_ptr<BuiltComposition>> built = co_await building;
    std::shared_ptr<BuiltComposition> composition;
    std::optional<std::string> error;
    if (built.ok()) composition = std::move(built.value());
    // Rethrown only to sort the failure by type. An exception of unknown type leaves error empty
    // and gets the general message below.
    try {
        if (!built.ok()) std::rethrow_exception(built.error());
    } catch (const MediaError& e) {
        error = exportfiles::readFailure(e, folder_).description();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {}
    if (!error && !composition) error = "The preview could not be made.";
    applyBuild(from, std::move(composition), std::move(error), t0);
}

void EditorModel::applyBuild(const Project& from, std::shared_ptr<BuiltComposition> result,
                             std::optional<std::string> error, double t0) {
    if (error) {
        // With built_ empty, restyle does nothing until a later build succeeds.
        built_.reset();
        setOutputDuration(0);
        player_->replaceCurrentItem(std::nullopt);
        setPlaying(false);
        setLoadError(std::move(error));
        return;
    }
    // A newer change of the timeline has scheduled its own build.
    if (project_.edit.timelineKey() != from.edit.timelineKey()) return;
    built_ = std::move(result);
    // Read before the item is replaced, so that playback can go on afterwards.
    const double rate = player_->rate();
    // Uses project_ rather than from, so changes of look made while the build ran are already in
    // the picture.
    player_->replaceCurrentItem(PlayerItem{built_->composition, previewComposition(project_, folder_, *built_)});
    setOutputDuration(built_->timeline.outputDuration());
    setLoadError(std::nullopt);
    // Needs built_ in place, because seek converts the time through the new timeline.
    seek(t0);
    if (rate != 0) player_->play();
}

void EditorModel::restyle() {
    // Nothing to restyle before the first build, and a build in progress takes the newest look
    // itself.
    if (!built_ || player_->currentItem() == 0) return;
    ++activity_.restyles;
    player_->setVideoComposition(previewComposition(project_, folder_, *built_));
    // While paused no further frame is due, so a seek to the same time asks for one in the new
    // look.
    if (player_->rate() == 0) seek(time_);
}

// --- Lifecycle

void EditorModel::start() {
    // Checked so that a second start adds no second observer.
    if (!timeObserver_) {
        // The callback holds the flag weakly and tests it before using the model.
        std::weak_ptr<bool> alive = alive_;
        timeObserver_ = player_->addPeriodicTimeObserver(1.0 / 30, [this, alive](double x) {
            if (alive.expired() || !*alive.lock()) return;
            onPeriodicTime(x);
        });
    }
    if (!endObserver_) {
        std::weak_ptr<bool> alive = alive_;
        endObserver_ = player_->addEndObserver([this, alive](PlayerItemID item) {
            if (alive.expired() || !*alive.lock()) return;
            onItemEnd(item);
        });
    }
    // Called directly, since the first preview has no earlier change to wait for.
    rebuild();
    if (makesPreviewCopy_) {
        // The copy decodes and encodes the whole movie, and even at the lowest priority it takes
        // processors, caches and the disk from the preview's first frame: it starts once that frame
        // is shown, or once the preview could not be made.
        connect(this, &EditorModel::frameChanged, this, &EditorModel::startPreviewCopy, Qt::SingleShotConnection);
        connect(this, &EditorModel::loadErrorChanged, this, &EditorModel::startPreviewCopy, Qt::SingleShotConnection);
    }
}

std::filesystem::path EditorModel::screenMovie() const {
    // As the builder finds it: only the stored name's last part counts.
    return folder_ / std::filesystem::path(project_.meta.videoFile).filename();
}

void EditorModel::startPreviewCopy() {
    // The first frame and a load error both lead here, and only the first to arrive may start the
    // copy.
    if (copyStarted_) return;
    copyStarted_ = true;
    // The copy lowers its thread's priority for good, so it runs on a thread of its own that the
    // pool's thread waits for, never on the pool's thread itself.
    copyEnd_ = runOffMainThread(
        this, "cvl.copy.wait",
        [done = copyDone_, stop = copyStop_.get_token(), movie = screenMovie()] {
            // Stays false when a copy is ready already, when the movie is missing and when making
            // the copy throws.
            bool made = false;
            namedThread("cvl.edit.copy", [&] {
                try {
                    made = !previewproxy::isReady(movie) && std::filesystem::exists(movie) &&
                           previewproxy::make(movie, previewproxy::pathFor(movie), stop);
                } catch (const std::exception&) {
                    // No copy: the preview goes on reading the movie itself, as it did.
                }
            }).join();
            // Set after a failure as well: it says that the attempt is over, not that there is a
            // copy.
            done->store(true);
            return made;
        },
        [this](Outcome<bool> made) {
            // The present composition was built without the new copy, so only another build brings
            // it into use.
            if (made.ok() && made.value()) scheduleRebuild();
        });
}

void EditorModel::onPeriodicTime(double x) {
    // While a seek is under way the player may still report the old position, which would pull the
    // playhead back.
    if (!std::isfinite(x) || seekingTo_) return;
    // The player counts output time: with 2...5 cut out at normal speed, its second 3 is second 6
    // of the recording.
    setTime(timeline().sourceTime(x));
    setPlaying(player_->rate() != 0);
}

void EditorModel::onItemEnd(std::uint64_t item) {
    // A late report about an item already replaced must not mark the new one as stopped.
    if (item == player_->currentItem()) setPlaying(false);
}

void EditorModel::stop() {
    player_->pause();
    setPlaying(false);
    if (timeObserver_) {
        player_->removeTimeObserver(*timeObserver_);
        // Cleared so that a later start attaches a new observer.
        timeObserver_.reset();
    }
    if (endObserver_) {
        player_->removeEndObserver(*endObserver_);
        endObserver_.reset();
    }
    // Saves at once, so a change still waiting for its timer isn't left behind.
    saveNow();
}

// --- Playback

void EditorModel::seek(double t) {
    // Every target ends up in 0...duration; NaN and infinities go to 0.
    double target = std::isfinite(t) ? t : 0;
    if (target < 0) target = 0;
    if (project_.meta.duration < target) target = project_.meta.duration;
    setTime(target);
    const double x = timeline().outputTimeClamped(target);
    // Set before the player is asked to seek, so no report in between can overwrite the playhead,
    // and an answer that comes at once still clears it.
    seekingTo_ = target;
    awaitSeek(x);
}

QCoro::Task<> EditorModel::awaitSeek(double x) {
    // If seek 2 starts before seek 1 has ended, the end of seek 1 finds ticket 2 and leaves
    // seekingTo_ alone.
    const std::uint64_t ticket = ++seekTicket_;
    auto seeking = answerOf<bool>(this, [this, x](auto done) { player_->seek(x, std::move(done)); });
    co_await seeking;
    // An older seek's end leaves the newer one in charge of the playhead.
    if (ticket == seekTicket_) seekingTo_.reset();
}

void EditorModel::togglePlay() {
    if (player_->rate() != 0) {
        player_->pause();
        setPlaying(false);
        return;
    }
    if (player_->currentItem() == 0) return;
    const Timeline tl = timeline();
    const double x = tl.outputTimeClamped(time_);
    const double length = tl.outputDuration();
    // Less than 0.05 s from the end there is nothing left to play, so playback starts over at the
    // first piece kept. Its start is a recording time, as seek expects.
    if (x >= length - 0.05) seek(tl.pieces().empty() ? 0 : tl.pieces().front().start);
    player_->play();
    setPlaying(true);
}

// --- Edit commands

void EditorModel::autoZoom() {
    Project copy = project_;
    EditOps::runAutoZoom(copy.edit, copy.meta);
    setProject(copy);
    // The selected zoom may have been one of the automatic ones just replaced.
    setSelectedZoom(std::nullopt);
}

void EditorModel::addZoomHere() {
    Project copy = project_;
    const UUID id = EditOps::addZoom(copy.edit, time_, copy.meta);
    setProject(copy);
    // Selected only after the project holds the zoom, so listeners that call selected() find it.
    setSelectedZoom(id);
}

void EditorModel::deleteZoom(const UUID& zoom) {
    // A copy: callers pass the identifier of an element of the project this replaces.
    const UUID id = zoom;
    Project copy = project_;
    std::erase_if(copy.edit.zooms, [&](const ZoomSegment& z) { return z.id == id; });
    setProject(copy);
    if (selectedZoom_ == id) setSelectedZoom(std::nullopt);
}

void EditorModel::updateZoom(const ZoomSegment& zoom) {
    Project copy = project_;
    EditOps::updateZoom(copy.edit, zoom, copy.meta.duration);
    setProject(copy);
}

void EditorModel::trimStartHere() {
    Project copy = project_;
    EditOps::trimStartHere(copy.edit, time_, copy.meta.duration);
    setProject(copy);
}

void EditorModel::trimEndHere() {
    Project copy = project_;
    EditOps::trimEndHere(copy.edit, time_, copy.meta.duration);
    setProject(copy);
}

void EditorModel::cutSelection() {
    if (!markIn_ || !markOut_ || !hasSelection()) return;
    Project copy = project_;
    EditOps::addCut(copy.edit, *markIn_, *markOut_, copy.meta.duration);
    // The marks are cleared after the project is set, so pressing again finds no selection and
    // can't cut twice.
    setProject(copy);
    setMarkIn(std::nullopt);
    setMarkOut(std::nullopt);
}

void EditorModel::speedSelection(double factor) {
    if (!markIn_ || !markOut_ || !hasSelection()) return;
    Project copy = project_;
    EditOps::addSpeed(copy.edit, *markIn_, *markOut_, factor, copy.meta.duration);
    setProject(copy);
    // Cleared even when addSpeed turned the factor down and the project stayed the same.
    setMarkIn(std::nullopt);
    setMarkOut(std::nullopt);
}

void EditorModel::markTap(double x, double y) {
    const std::optional<NPoint> at = EditOps::tapPosition(project_, NPoint{x, y}, time_);
    // A tap on the background around the video adds no click.
    if (!at) return;
    Project copy = project_;
    ClickEvent click;
    click.t = time_;
    click.x = at->x;
    click.y = at->y;
    click.right = false;
    copy.meta.clicks.push_back(click);
    std::stable_sort(copy.meta.clicks.begin(), copy.meta.clicks.end(),
                     [](const ClickEvent& a, const ClickEvent& b) { return a.t < b.t; });
    // The added click changes no existing zoom; it counts when autoZoom next runs. Until then
    // changed only restyles the preview and schedules a save.
    setProject(copy);
}

}  // namespace cvl
