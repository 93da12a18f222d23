#include "store/ProjectStore.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "model/ProjectJson.h"
#include "store/AtomicFile.h"
#include "store/NameText.h"

namespace cvl {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectFile = "project.json";
constexpr std::size_t kNameLimit = 120;

// Absolute, with "." and ".." resolved and no trailing separator; symbolic links are not followed.
fs::path normalised(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
        absolute = absolute.parent_path();
    return absolute;
}

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir) return user->pw_dir;
    std::error_code ec;
    return fs::current_path(ec);
}

}  // namespace

ProjectStore::ProjectStore(std::optional<fs::path> root, QObject* parent)
    : QObject(parent), root_(root ? std::move(*root) : defaultRoot()) {
    std::error_code ec;
    fs::create_directories(root_, ec);
    load();
}

ProjectStore& ProjectStore::shared() {
    // Never destroyed: the store lives until the process ends, and a static QObject torn down after
    // the application object is a known source of shutdown trouble.
    static ProjectStore* const store = new ProjectStore();
    return *store;
}

fs::path ProjectStore::defaultRoot() {
    fs::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        data = xdg;
    else
        data = homeFolder() / ".local" / "share";
    return data / "Corvella" / "Projects";
}

void ProjectStore::setSelection(std::optional<UUID> id) {
    if (selection_ == id) return;
    selection_ = id;
    emit selectionChanged();
}

void ProjectStore::setLastError(std::optional<std::string> message) {
    if (lastError_ == message) return;
    lastError_ = std::move(message);
    emit lastErrorChanged();
}

fs::path ProjectStore::folder(const UUID& id) const { return root_ / id.text(); }

void ProjectStore::setProjects(std::vector<Project> projects) {
    projects_ = std::move(projects);
    emit projectsChanged();
}

void ProjectStore::load() {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) entries.clear();
    // Listing order depends on the file system; sorting by name makes the order of projects with
    // equal dates the same on every launch.
    std::sort(entries.begin(), entries.end());

    std::vector<Project> loaded;
    int unreadable = 0;
    for (fs::path entry : entries) {
        const std::string name = entry.filename().string();
        const std::optional<UUID> id = UUID::parse(name);
        if (!id) continue;

        // Saves and deletions address a project's folder by the upper-case text of its identifier,
        // so a folder spelled in lower case is renamed to that form; otherwise the project would
        // be saved into a second folder and a deletion would leave the original behind.
        if (name != id->text()) {
            const fs::path canonical = folder(*id);
            std::error_code exists;
            if (fs::symlink_status(canonical, exists).type() != fs::file_type::not_found) continue;
            std::error_code renamed;
            if (!fs::exists(entry / kProjectFile, renamed)) continue;
            fs::rename(entry, canonical, renamed);
            if (!renamed) entry = canonical;
        }

        std::error_code missing;
        const fs::path file = entry / kProjectFile;
        if (!fs::exists(file, missing)) continue;

        std::string json;
        try {
            json = readWholeFile(file);
        } catch (const std::exception&) {
            ++unreadable;
            continue;
        }
        Project project;
        try {
            project = decodeProject(json);
        } catch (const std::exception&) {
            ++unreadable;
            continue;
        }
        project.id = *id;
        loaded.push_back(std::move(project));
    }
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const Project& a, const Project& b) { return a.created > b.created; });

    setProjects(std::move(loaded));
    if (unreadable_ != unreadable) {
        unreadable_ = unreadable;
        emit unreadableChanged();
    }
}

std::optional<Project> ProjectStore::project(const std::optional<UUID>& id) const {
    if (!id) return std::nullopt;
    auto it = std::find_if(projects_.begin(), projects_.end(), [&](const Project& p) { return p.id == *id; });
    if (it == projects_.end()) return std::nullopt;
    return *it;
}

bool ProjectStore::save(const Project& project) {
    Project copy = project;
    copy.modified = dateNow();
    const fs::path dir = folder(copy.id);
    try {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw std::system_error(ec, "cannot make the folder " + dir.string());
        const std::string json = encodeProject(copy);
        writeFileAtomically(dir / kProjectFile, json);
    } catch (const std::exception& e) {
        setLastError("The project could not be saved: " + std::string(e.what()));
        return false;
    }

    auto it = std::find_if(projects_.begin(), projects_.end(), [&](const Project& p) { return p.id == copy.id; });
    if (it != projects_.end())
        *it = std::move(copy);
    else
        projects_.insert(projects_.begin(), std::move(copy));
    emit projectsChanged();
    return true;
}

void ProjectStore::rename(const UUID& id, std::string_view name) {
    const std::string trimmed = trimWhitespace(name);
    if (trimmed.empty()) return;
    std::optional<Project> found = project(id);
    if (!found) return;
    found->name = firstCharacters(trimmed, kNameLimit);
    save(*found);
}

void ProjectStore::deleteProject(const UUID& id) {
    const fs::path dir = folder(id);
    if (normalised(dir).parent_path() == normalised(root_)) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    const auto removed = std::erase_if(projects_, [&](const Project& p) { return p.id == id; });
    if (removed > 0) emit projectsChanged();
    if (selection_ == id) setSelection(std::nullopt);
}

ProjectStore::NewFolder ProjectStore::newFolder() {
    NewFolder made{UUID::random(), {}};
    made.folder = folder(made.id);
    std::error_code ec;
    fs::create_directories(made.folder, ec);
    return made;
}

std::optional<std::string> ProjectStore::setBackgroundImage(std::span<const std::byte> bytes, std::string_view ext,
                                                            const UUID& id) {
    const std::string extension = ext.empty() ? std::string("png") : lowercased(ext);
    try {
        // The extension comes from a file the user picked; it must stay one name inside the folder.
        if (extension.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            throw std::invalid_argument("the file extension holds a character that no file name may hold");
        const std::string name = "background-" + UUID::random().text().substr(0, 8) + "." + extension;
        writeFileAtomically(folder(id) / name, bytes);
        return name;
    } catch (const std::exception& e) {
        setLastError("The picture could not be kept: " + std::string(e.what()));
        return std::nullopt;
    }
}

}  // namespace cvl
