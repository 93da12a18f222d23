#pragma once
// The projects on disk, one folder per project, and the list of them that the views show.
//
// Folder layout under root():
//   <ID>/                    one folder per project, named by its identifier's upper-case text
//   <ID>/project.json        the Project in its JSON form (model/ProjectJson.h), written by save()
//   <ID>/screen.mov, screen.<ext>, webcam.mov, background-XXXXXXXX.<ext>   written by their owners
//   <ID>/screen.preview.mov  the screen movie's preview copy, made by the editor (media/PreviewProxy.h)
// Entries whose names are not identifiers, and folders without "project.json", are not projects
// and are never touched, with one exception: a folder that holds a recording cut off before its
// project was saved (a readable "screen.mov", and maybe "webcam.mov" and the pointer log
// "pointer.log") is made into a project at loading, as a stop would have made it
// (store/RecordingProject.h), and saved. Recovery never removes anything. The one file loading
// removes is a preview copy's part file ("screen.preview.part.mov") in a project's folder: a copy
// cut off by a kill leaves it, and a copy this process runs cannot have started before the store
// was made (media/PreviewProxy.h keeps it even then).
//
// Threads: the store belongs to the main (Qt) thread, and every member is called there; the
// signals are emitted on that thread. Two kinds of work leave it so that the main thread never
// waits on the disk for long: project files are written by the store's writer thread (see save),
// and importVideo copies and probes on the work pool (store/Await.h). Their outcomes come back
// through the main thread's event loop. readMeta may run on any thread.
// The disk is read only while the store is made; afterwards the list follows the store's own
// saves and deletions, and changes made on disk by others are not noticed.
//
// Failures: save() and setBackgroundImage() put a sentence into lastError() (the store never
// clears it; the project list does when the user dismisses it). Making the root or a new folder
// and removing a deleted project's folder fail silently.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "media/Asset.h"
#include "model/Project.h"
#include "store/Await.h"

namespace cvl {

class ProjectFileWriter;

class ProjectStore : public QObject {
    Q_OBJECT

public:
    // Makes `root` (with missing parents, ignoring a failure) and loads every project in it,
    // newest created first. Without a root it is defaultRoot().
    explicit ProjectStore(std::optional<std::filesystem::path> root = std::nullopt, QObject* parent = nullptr);
    // Stops imports still copying, waits for them to end and removes their unfinished folders;
    // their completions are never called.
    ~ProjectStore() override;

    // The application's one store, made on first use with the default root. Main thread only.
    static ProjectStore& shared();

    // The user's data folder joined with "Corvella/Projects": $XDG_DATA_HOME when it is set to an
    // absolute path, otherwise ~/.local/share.
    static std::filesystem::path defaultRoot();

    // --- Observable state; each change is announced by the matching signal.

    // Newest created first after loading; a new project saved later goes to the front and a saved
    // existing one keeps its place.
    const std::vector<Project>& projects() const { return projects_; }
    // Identifier-named folders whose "project.json" could not be read or decoded at loading, and
    // folders spelled in lower case beside the upper-case folder of the same project (left alone).
    int unreadable() const { return unreadable_; }
    // Recordings cut off before their project was saved that loading made into projects.
    int recovered() const { return recovered_; }
    // The project chosen in the project list; cleared by the store when that project is deleted.
    const std::optional<UUID>& selection() const { return selection_; }
    void setSelection(std::optional<UUID> id);
    // The sentence of the last failed save or picture store.
    const std::optional<std::string>& lastError() const { return lastError_; }
    void setLastError(std::optional<std::string> message);

    const std::filesystem::path& root() const { return root_; }
    // root() joined with the identifier's upper-case text; the folder may not exist.
    std::filesystem::path folder(const UUID& id) const;

    // --- Operations

    // The first project in projects() with that identifier; nothing without an identifier.
    std::optional<Project> project(const std::optional<UUID>& id) const;

    // Stamps `modified` with the present time, updates the list at once and has "project.json"
    // written atomically (a crash never leaves a half-written file) by the writer thread; the
    // main thread only makes the folder, checks the numbers and copies the project, a few
    // milliseconds even for an hour-long recording. Saves of one project are written in order,
    // and a save still waiting to be written is replaced by a newer one of the same project.
    //
    // Failures found before writing (the folder cannot be made, a number is not finite): lastError()
    // becomes "The project could not be saved: " and the reason, the list is unchanged, and false is
    // returned. A failure of the write itself is reported later, from the main thread's event
    // loop (or by flushSaves): lastError() is set the same way and, unless a newer save of the
    // project came since, its entry in the list goes back to what it was before the save (a new
    // project leaves the list again). True means the save was accepted.
    bool save(const Project& project);
    // The same; `written` then runs once on the main thread when the outcome of the write is known:
    // true once "project.json" is on disk, false when writing it failed (after lastError() is set).
    // It is not called when save returns false, nor when the project is deleted first.
    bool save(const Project& project, std::function<void(bool written)> written);

    // Blocks until every accepted save is on disk and its outcome has been applied (lastError,
    // list). The application calls it when it quits (shared() connects it to aboutToQuit); tests
    // call it before they read the file.
    void flushSaves();
    // Saves accepted and not yet written.
    std::size_t savesPending() const;

    // Trims white space and line breaks from both ends of `name`, keeps the first 120 characters
    // the user perceives, and saves the project under it. Does nothing for an empty result or an
    // unknown project.
    void rename(const UUID& id, std::string_view name);

    // Removes the project's folder with everything in it (only ever a folder directly inside
    // root()), drops the project from the list whatever happened on disk, and clears selection()
    // when it was that project. ("delete" is a reserved word.)
    void deleteProject(const UUID& id);

    struct NewFolder {
        UUID id;
        std::filesystem::path folder;
    };
    // A fresh identifier and its folder, created on disk (a failure to create is ignored).
    NewFolder newFolder();

    // Writes the picture atomically into the project's existing folder as "background-", eight
    // upper-case hexadecimal digits, "." and `ext` in lower case ("png" when empty), and returns
    // that file name. On failure: lastError() becomes "The picture could not be kept: " and the
    // reason, and nothing is returned.
    std::optional<std::string> setBackgroundImage(std::span<const std::byte> bytes, std::string_view ext,
                                                  const UUID& id);

    // --- Movies

    // Describes the movie at `path` as a RecordingMeta: its picture size as shown (stored size with
    // width and height exchanged for a quarter turn), orientation, duration (0 when unknown), frame
    // rate (30 when unknown) and whether it has sound; the rest as for a new screen recording.
    // Only reads the file. Blocks on file I/O, so call it off the main thread (readMetaAsync
    // does); touches no shared state and may run on any thread.
    // Throws CVLError::noVideo() for a file without a video track, and the media layer's
    // MediaError, unchanged, for a file that cannot be opened or read.
    static RecordingMeta readMeta(const std::filesystem::path& path);
    // readMeta on a thread of its own; get() gives the description or throws its error.
    static std::future<RecordingMeta> readMetaAsync(std::filesystem::path path);

    // The orientation code of a display transform: 6 for a quarter turn clockwise (0, 1, -1, 0),
    // 8 for a quarter turn counter-clockwise (0, -1, 1, 0), 3 for a half turn (-1, 0, 0, -1), each
    // entry matching within 0.01 (a NaN never matches), and 1 for anything else. The translation
    // is not looked at.
    static std::int64_t orientation(const AffineTransform& transform);

    // What an import ended with: the new, saved project, or the error of the step that failed.
    struct ImportResult {
        std::optional<Project> project;
        std::exception_ptr error;

        bool ok() const { return project.has_value(); }
        // The project; rethrows the error when the import failed.
        const Project& get() const;
        // The error's sentence; empty after success.
        std::string errorText() const;
    };
    using ImportDone = std::function<void(ImportResult)>;

    // Makes a project of the movie at `from`: a new folder, the file copied into it as "screen."
    // with the source's extension in lower case ("screen.mov" when it has none), the copy probed
    // with readMeta, and a project saved with default edits except no pointer and an aspect of
    // 9:16 for portrait movies (16:9 otherwise). The project is named `name` when given, else
    // the file's name without its extension, and "Imported video" when that is empty.
    //
    // Main thread. Returns at once: the copy and the probe run on the work pool, and
    // `done` is called once, later, on the main thread (from its event loop). The copied movie is
    // flushed to disk before the project file is written, so a power cut never leaves a project
    // whose movie is short. A failed copy or probe removes the new folder again and hands back
    // that error (CVLError::noVideo() for a sound-only file, std::system_error for a copy,
    // MediaError for a probe, its sentence naming the chosen file rather than the copy); the list
    // is then untouched. A failed save fails the import
    // too: the folder is removed, lastError() is set as save() sets it, and the error handed back
    // is a std::runtime_error with that same sentence.
    void importVideo(const std::filesystem::path& from, std::optional<std::string> name, ImportDone done);

    // Imports started and not yet completed.
    std::size_t importsRunning() const { return imports_.size(); }

signals:
    void projectsChanged();
    void unreadableChanged();
    void recoveredChanged();
    void selectionChanged();
    void lastErrorChanged();

private:
    void load();
    void setProjects(std::vector<Project> projects);

    // Accepted saves: the folder is made and the numbers checked here (throws on failure), the
    // file is written on the writer thread, and `onWritten` runs on the main thread with the
    // outcome (null when written).
    void writeProject(const Project& project, std::function<void(std::exception_ptr)> onWritten);
    void deliverWrites();  // runs the outcomes that arrived from the writer thread
    void reportSaveFailure(std::exception_ptr error);

    struct PendingImport {
        std::filesystem::path folder;
        std::stop_source stop;
        WorkEnd end;
    };
    void finishImport(std::uint64_t ticket, Outcome<RecordingMeta>& copy, std::optional<std::string> name,
                      const std::filesystem::path& from, const UUID& id, const ImportDone& done);

    std::filesystem::path root_;
    std::vector<Project> projects_;
    int unreadable_ = 0;
    int recovered_ = 0;
    std::optional<UUID> selection_;
    std::optional<std::string> lastError_;
    // Main thread only; the copying threads never touch it.
    std::map<std::uint64_t, PendingImport> imports_;
    std::uint64_t nextImport_ = 1;

    // Per project, the number of its latest save, so an older save's failure does not undo a
    // newer one in the list. Main thread only.
    std::map<UUID, std::uint64_t> saveNumbers_;
    std::uint64_t nextSave_ = 1;
    struct Written;  // outcomes handed from the writer thread to the main thread
    std::shared_ptr<Written> written_;
    std::unique_ptr<ProjectFileWriter> writer_;  // last: joined first
};

}  // namespace cvl
