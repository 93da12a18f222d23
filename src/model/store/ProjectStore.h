#pragma once
// The projects on disk, one folder per project, and the list of them that the views show.
//
// Folder layout under root():
//   <ID>/                    one folder per project, named by its identifier's upper-case text
//   <ID>/project.json        the Project in its JSON form (model/ProjectJson.h), written by save()
//   <ID>/screen.mov, screen.<ext>, webcam.mov, background-XXXXXXXX.<ext>   written by their owners
// Entries whose names are not identifiers, and folders without "project.json", are not projects
// and are never touched.
//
// Threads: the store belongs to the main (Qt) thread. Every member, file access included, runs
// there and completes before it returns; the signals are emitted synchronously on that thread.
// The disk is read only while the store is made; afterwards the list follows the store's own
// saves and deletions, and changes made on disk by others are not noticed.
//
// Failures: save() and setBackgroundImage() put a sentence into lastError() (the store never
// clears it; the project list does when the user dismisses it). Making the root or a new folder
// and removing a deleted project's folder fail silently.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "model/Project.h"

namespace cvl {

class ProjectStore : public QObject {
    Q_OBJECT

public:
    // Makes `root` (with missing parents, ignoring a failure) and loads every project in it,
    // newest created first. Without a root it is defaultRoot().
    explicit ProjectStore(std::optional<std::filesystem::path> root = std::nullopt, QObject* parent = nullptr);

    // The application's one store, made on first use with the default root. Main thread only.
    static ProjectStore& shared();

    // The user's data folder joined with "Corvella/Projects": $XDG_DATA_HOME when it is set to an
    // absolute path, otherwise ~/.local/share.
    static std::filesystem::path defaultRoot();

    // --- Observable state; each change is announced by the matching signal.

    // Newest created first after loading; a new project saved later goes to the front and a saved
    // existing one keeps its place.
    const std::vector<Project>& projects() const { return projects_; }
    // Identifier-named folders whose "project.json" could not be read or decoded at loading.
    int unreadable() const { return unreadable_; }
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

    // Stamps `modified` with the present time, writes "project.json" atomically (a crash never
    // leaves a half-written file) and updates the list. On failure: lastError() becomes
    // "The project could not be saved: " and the reason, the list is unchanged, returns false.
    bool save(const Project& project);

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

    // Importing a video file and probing a movie belong here too and are added beside these.

signals:
    void projectsChanged();
    void unreadableChanged();
    void selectionChanged();
    void lastErrorChanged();

private:
    void load();
    void setProjects(std::vector<Project> projects);

    std::filesystem::path root_;
    std::vector<Project> projects_;
    int unreadable_ = 0;
    std::optional<UUID> selection_;
    std::optional<std::string> lastError_;
};

}  // namespace cvl
