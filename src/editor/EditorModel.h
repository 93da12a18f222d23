#pragma once
// The state of the editor for one open project: the working copy every edit changes, the preview
// player that shows the edited result, the playhead, the cut/speed selection marks, the selected
// zoom, the inspector tab and the preview's error text.
//
// Every change of the working copy goes through setProject(), which decides whether the preview
// must be rebuilt (a new composition: the trim, cuts, speed-ups, sound or webcam changed), only
// restyled (a new render plan on the same composition: any other edit setting, or the clicks) or
// neither, and which always schedules a save. The three follow-ups are debounced (0.15 s, 0.06 s,
// 0.6 s; each change restarts its timer), so a slider dragged through fifty values rebuilds or
// restyles once at the end and saves once.
//
// Two clocks meet here: time() is the playhead in recording seconds, like all project data; the
// player runs in output seconds of the built composition. timeline() converts.
//
// Threads: a QObject of the main thread; every member is called there and every signal is emitted
// there, only when its value changed. Builds run on the work pool (store/Await.h) and finish on the
// main thread; a build overtaken by a newer change of the timeline is dropped, and one still running
// when the model goes finishes into nothing.
//
// The preview copy: a preview whose screen movie has a complete preview copy beside it
// (media/PreviewProxy.h: the same frames with a key frame every quarter second, so an exact seek
// decodes a few frames instead of up to a second of them) reads its pictures from the copy; exports
// never do. With preview copies on, start() makes a missing one on a thread of its own at the
// lowest priority; the preview shows the movie itself until the copy is complete and then is
// rebuilt from it. The copy lies in the project's folder and goes with it.
//
// Nothing runs until start(). The view that shows the model starts it when it comes on screen,
// stops it when it goes away and calls saveNow() when the application is about to quit.
//
// The preview frame: frame() is the frame on screen, an immutable 8-bit premultiplied BGRA buffer
// (PixelBuffer). frameChanged() is emitted on the main thread when a newer one is shown (at most once
// per turn of the event loop). frameImage() wraps it as a QImage::Format_ARGB32_Premultiplied
// without copying; the image keeps the buffer alive for as long as it (or a copy of it) exists.

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "editor/EditOperations.h"
#include "media/PixelBuffer.h"
#include "model/Project.h"
#include "model/Timeline.h"
#include "store/Await.h"

namespace cvl {

class Player;
class ProjectStore;
struct BuiltComposition;

class EditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(cvl::Project project READ project WRITE setProject NOTIFY projectChanged)
    Q_PROPERTY(double time READ time NOTIFY timeChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
    Q_PROPERTY(std::optional<cvl::UUID> selectedZoom READ selectedZoom WRITE setSelectedZoom NOTIFY selectedZoomChanged)
    Q_PROPERTY(std::optional<double> markIn READ markIn WRITE setMarkIn NOTIFY markInChanged)
    Q_PROPERTY(std::optional<double> markOut READ markOut WRITE setMarkOut NOTIFY markOutChanged)
    Q_PROPERTY(bool markingTaps READ markingTaps WRITE setMarkingTaps NOTIFY markingTapsChanged)
    Q_PROPERTY(cvl::InspectorTab tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(std::optional<std::string> loadError READ loadError NOTIFY loadErrorChanged)
    Q_PROPERTY(double outputDuration READ outputDuration NOTIFY outputDurationChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY hasSelectionChanged)

public:
    // Rebuild, restyle and save delays.
    static constexpr int rebuildDelayMs = 150;
    static constexpr int restyleDelayMs = 60;
    static constexpr int saveDelayMs = 600;
    // The preview's frame rate; its size is EditOps::previewShortSide on the short side.
    static constexpr std::int64_t previewFps = 30;

    // Keeps the project and the store (which must outlive the model); makes an empty player that
    // pauses at the end of its item. Registers and builds nothing: start() does.
    EditorModel(Project project, ProjectStore& store, QObject* parent = nullptr);
    // Does not save: the owner calls stop() or saveNow() first.
    ~EditorModel() override;

    // --- Observable state (each change is announced by the matching signal)

    // The working copy. Writing a value equal to the current one does nothing at all; any other
    // value is kept, announced and then rebuilds, restyles or neither, and is saved 0.6 s later.
    // A rename in the store reaches it too (announced, nothing scheduled), so the window title and
    // the proposed export name follow; saves write the store's name whatever the working copy's.
    const Project& project() const { return project_; }
    void setProject(const Project& project);

    // The playhead, in recording seconds; moves with the player while it plays.
    double time() const { return time_; }
    // Whether the preview plays, as last observed.
    bool playing() const { return playing_; }
    // The zoom selected in the strip or the zoom panel.
    const std::optional<UUID>& selectedZoom() const { return selectedZoom_; }
    void setSelectedZoom(std::optional<UUID> id);
    // The ends of the cut/speed selection, in recording seconds, in either order.
    std::optional<double> markIn() const { return markIn_; }
    void setMarkIn(std::optional<double> t);
    std::optional<double> markOut() const { return markOut_; }
    void setMarkOut(std::optional<double> t);
    // Whether taps on the preview add clicks (markTap).
    bool markingTaps() const { return markingTaps_; }
    void setMarkingTaps(bool on);
    InspectorTab tab() const { return tab_; }
    void setTab(InspectorTab tab);
    // The sentence of the last failed preview build; cleared by the next successful one.
    const std::optional<std::string>& loadError() const { return loadError_; }
    // Output length in seconds of the preview composition; 0 before a build and after a failed one.
    double outputDuration() const { return outputDuration_; }
    // Whether the marks form a usable selection (both present, at least 0.05 s apart).
    bool hasSelection() const;

    // --- Derived values

    // The timeline of the composition the player shows; before the first build and after a failed
    // one, a timeline made from the current edits.
    Timeline timeline() const;
    // The zoom whose identifier is selectedZoom(), when there is one.
    std::optional<ZoomSegment> selected() const;
    // The project's folder: the store's root joined with the project's identifier.
    const std::filesystem::path& folder() const { return folder_; }

    // The frame on screen (null before the first) and the same as a QImage sharing its pixels
    // (a null QImage before the first).
    std::shared_ptr<const PixelBuffer> frame() const;
    QImage frameImage() const;

    // What the model has done since it was made, for the benchmark and tests: preview builds
    // started, restyles applied and project writes.
    struct Activity {
        std::int64_t rebuilds = 0;
        std::int64_t restyles = 0;
        std::int64_t saves = 0;
    };
    const Activity& activity() const { return activity_; }

    // The preview player (for tests and the benchmark; views use the members above).
    Player& player() { return *player_; }

    // --- Lifecycle

    // Whether start() makes a missing preview copy of the screen movie (off until set; the editor
    // view sets it). Only before start().
    void setMakesPreviewCopy(bool on) { makesPreviewCopy_ = on; }
    // Whether a preview copy is being made.
    bool makingPreviewCopy() const { return copyStarted_ && !copyDone_->load(); }

    // Begins following the player's time and end, and builds the preview (and, when asked, starts
    // making a missing preview copy). May be called again after stop().
    void start();
    // Pauses, stops following the player, and writes the project at once. Pending rebuilds and
    // restyles still run.
    void stop();
    // Cancels the pending save and writes the project at once (before quitting, before an export).
    void saveNow();

    // --- Playback

    // Moves the playhead to `t` recording seconds (clamped to the recording; not a finite number
    // counts as 0) and the player to the output time it maps to.
    void seek(double t);
    // Pauses, or plays (from the first piece's start when the playhead is at the end).
    void togglePlay();
    // Builds the preview composition now (start() and the debounced rebuild call it).
    void rebuild();

    // --- Edit commands (each writes a changed copy through setProject)

    // Makes the automatic zooms again from the clicks and clears the zoom selection.
    void autoZoom();
    // Adds a manual zoom at the playhead and selects it.
    void addZoomHere();
    // Removes the zoom; clears the selection when it was selected.
    void deleteZoom(const UUID& id);
    // Stores a zoom's new values (the zoom panel's sliders and toggle).
    void updateZoom(const ZoomSegment& zoom);
    // The trim start or end at the playhead.
    void trimStartHere();
    void trimEndHere();
    // Cuts out, or plays at `factor`, the marked range; both clear the marks.
    void cutSelection();
    void speedSelection(double factor);
    // Adds a click where the recording shows under a point of the preview (fractions of its width
    // and height, origin top left), at the playhead.
    void markTap(double x, double y);

signals:
    void projectChanged();
    void timeChanged();
    void playingChanged();
    void selectedZoomChanged();
    void markInChanged();
    void markOutChanged();
    void markingTapsChanged();
    void tabChanged();
    void loadErrorChanged();
    void outputDurationChanged();
    void hasSelectionChanged();
    void frameChanged();

private:
    void changed(const Project& old);
    void scheduleRebuild();
    void scheduleRestyle();
    void scheduleSave();
    void restyle();
    void persist();
    void followLibraryName();

    void setTime(double t);
    void setPlaying(bool on);
    void setLoadError(std::optional<std::string> message);
    void setOutputDuration(double seconds);
    void updateHasSelection(bool before);
    void onPeriodicTime(double outputSeconds);
    void onItemEnd(std::uint64_t item);
    void startPreviewCopy();
    std::filesystem::path screenMovie() const;
    QCoro::Task<> runBuild(Project from, double t0);
    void applyBuild(const Project& from, std::shared_ptr<BuiltComposition> result, std::optional<std::string> error,
                    double t0);
    QCoro::Task<> awaitSeek(double outputSeconds);

    Activity activity_;
    Project project_;
    double time_ = 0;
    bool playing_ = false;
    std::optional<UUID> selectedZoom_;
    std::optional<double> markIn_;
    std::optional<double> markOut_;
    bool markingTaps_ = false;
    InspectorTab tab_ = InspectorTab::zoom;
    std::optional<std::string> loadError_;
    double outputDuration_ = 0;

    std::unique_ptr<Player> player_;
    std::filesystem::path folder_;
    ProjectStore& store_;
    std::string libraryName_;  // the project's name in the store when last looked at
    std::shared_ptr<BuiltComposition> built_;
    std::optional<std::uint64_t> timeObserver_;
    std::optional<std::uint64_t> endObserver_;
    QTimer rebuildTimer_;
    QTimer restyleTimer_;
    QTimer saveTimer_;
    std::optional<double> seekingTo_;
    std::uint64_t seekTicket_ = 0;
    bool makesPreviewCopy_ = false;
    // The preview copy being made: asked to stop and waited for when the model goes.
    bool copyStarted_ = false;
    std::shared_ptr<std::atomic<bool>> copyDone_ = std::make_shared<std::atomic<bool>>(false);
    std::stop_source copyStop_;
    WorkEnd copyEnd_;
    // Shared with the player\x27s callbacks, which may outlive the model.
    std::shared_ptr<bool> alive_;
};

}  // namespace cvl

Q_DECLARE_METATYPE(cvl::Project)
Q_DECLARE_METATYPE(cvl::InspectorTab)
