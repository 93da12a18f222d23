#include "store/ProjectStore.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>

#include "base/Dispatch.h"
#include "base/MediaError.h"
#include "base/UserFolders.h"
#include "media/PreviewProxy.h"
#include "model/ProjectJson.h"
#include "store/AtomicFile.h"
#include "store/Await.h"
#include "store/NameText.h"
#include "store/ProjectFileWriter.h"
#include "store/Property.h"
#include "store/RecordingProject.h"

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

}  // namespace

// Outcomes of written saves, from the writer thread to the main thread. Shared, so that a writer
// finishing while the store goes away still has somewhere to put them.
struct ProjectStore::Written {
    std::mutex mutex;
    std::vector<std::pair<std::function<void(std::exception_ptr)>, std::exception_ptr>> outcomes;
};

ProjectStore::ProjectStore(std::optional<fs::path> root, QObject* parent)
    : QObject(parent),
      root_(root ? std::move(*root) : defaultRoot()),
      written_(std::make_shared<Written>()),
      writer_(std::make_unique<ProjectFileWriter>()) {
    std::error_code ec;
    fs::create_directories(root_, ec);
    load();
}

ProjectStore& ProjectStore::shared() {
    // Never destroyed: the store lives until the process ends, and a static QObject torn down after
    // the application object is a known source of shutdown trouble.
    static ProjectStore* const store = [] {
        auto* made = new ProjectStore();
        // Edits saved just before quitting reach the disk before the process ends.
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, made, &ProjectStore::flushSaves);
        return made;
    }();
    return *store;
}

fs::path ProjectStore::defaultRoot() { return userFolders::dataHome() / "Corvella" / "Projects"; }

void ProjectStore::setSelection(std::optional<UUID> id) {
    assignProperty(selection_, id, this, &ProjectStore::selectionChanged);
}

void ProjectStore::setLastError(std::optional<std::string> message) {
    assignProperty(lastError_, std::move(message), this, &ProjectStore::lastErrorChanged);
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

    // Which entries are projects is decided here; reading and decoding their files, most of the
    // time of a launch with a large library, runs on a few threads at once (each file alone).
    struct Candidate {
        fs::path entry;
        UUID id;
        bool lowerCase = false;
        bool cutOff = false;  // a recording without its project file
        std::optional<Project> project;
    };
    std::vector<Candidate> candidates;
    int unreadable = 0;
    for (fs::path entry : entries) {
        const std::string name = entry.filename().string();
        const std::optional<UUID> id = UUID::parse(name);
        if (!id) continue;

        std::error_code missing;
        const fs::path file = entry / kProjectFile;
        if (!fs::exists(file, missing)) {
            // Only folders named as this program names them: a recovered project is saved under
            // the upper-case name.
            std::error_code ec;
            if (name == id->text() && fs::is_directory(entry, ec) && fs::is_regular_file(entry / "screen.mov", ec))
                candidates.push_back({std::move(entry), *id, false, true, std::nullopt});
            continue;
        }

        // Saves and deletions address a project's folder by the upper-case text of its identifier,
        // so a readable folder spelled in lower case is renamed to that form; otherwise the project
        // would be saved into a second folder and a deletion would leave the original behind. A
        // lower-case twin of an existing folder cannot be renamed and is counted, not hidden; an
        // unreadable one is left exactly as it is.
        const bool lowerCase = name != id->text();
        std::error_code exists;
        if (lowerCase && fs::symlink_status(folder(*id), exists).type() != fs::file_type::not_found) {
            ++unreadable;
            continue;
        }
        candidates.push_back({std::move(entry), *id, lowerCase, false, std::nullopt});
    }

    std::atomic<std::size_t> next{0};
    auto decodeSome = [&candidates, &next] {
        for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();) {
            Candidate& c = candidates[i];
            try {
                c.project = c.cutOff ? makeRecordingProject(factsOfFolder(c.id, c.entry))
                                     : decodeProject(readWholeFile(c.entry / kProjectFile));
            } catch (const std::exception&) {
                c.project.reset();
            }
            // A preview copy cut off by a kill left its part file behind; nothing else would ever
            // remove it. No editor of this process is open yet, and one that were would keep it.
            const fs::path movieName = c.project ? fs::path(c.project->meta.videoFile).filename() : fs::path();
            if (!movieName.empty()) previewproxy::removeLeftover(c.entry / movieName);
        }
    };
    {
        const std::size_t helpers =
            std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1, candidates.size() / 32);
        std::vector<std::jthread> pool;
        for (std::size_t i = 0; i < helpers; ++i) {
            pool.push_back(namedThread("cvl.project.in", [&decodeSome] { decodeSome(); }));
        }
        decodeSome();
    }  // joined

    std::vector<Project> loaded;
    std::vector<Project> recovered;
    loaded.reserve(candidates.size());
    for (Candidate& c : candidates) {
        if (c.cutOff) {
            // A movie that cannot be read leaves the folder as it was, not counted.
            if (c.project) recovered.push_back(std::move(*c.project));
            continue;
        }
        if (!c.project) {
            ++unreadable;
            continue;
        }
        if (c.lowerCase) {
            std::error_code renamed;
            fs::rename(c.entry, folder(c.id), renamed);
        }
        c.project->id = c.id;
        loaded.push_back(std::move(*c.project));
    }
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const Project& a, const Project& b) { return a.created > b.created; });

    setProjects(std::move(loaded));
    assignProperty(unreadable_, unreadable, this, &ProjectStore::unreadableChanged);
    // Recovered projects are saved as new ones (so they come first, the newest at the top); one
    // that cannot be written (the disk still full) leaves the list again and comes back at the
    // next launch.
    std::stable_sort(recovered.begin(), recovered.end(),
                     [](const Project& a, const Project& b) { return a.created < b.created; });
    for (const Project& p : recovered) save(p);
    assignProperty(recovered_, static_cast<int>(recovered.size()), this, &ProjectStore::recoveredChanged);
}

std::optional<Project> ProjectStore::project(const std::optional<UUID>& id) const {
    if (!id) return std::nullopt;
    auto it = std::find_if(projects_.begin(), projects_.end(), [&](const Project& p) { return p.id == *id; });
    if (it == projects_.end()) return std::nullopt;
    return *it;
}

void ProjectStore::writeProject(const Project& project, std::function<void(std::exception_ptr)> onWritten) {
    const fs::path dir = folder(project.id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "cannot make the folder " + dir.string());
    checkEncodable(project);
    // The writer gets its own copy: the list's entry may change before the file is written.
    auto copy = std::make_shared<const Project>(project);
    writer_->write(
        dir / kProjectFile, [copy] { return encodeProject(*copy); },
        [self = QPointer<QObject>(this), store = this, written = written_,
         onWritten = std::move(onWritten)](std::exception_ptr error) {
            bool first = false;
            {
                std::lock_guard lock(written->mutex);
                first = written->outcomes.empty();
                written->outcomes.emplace_back(onWritten, error);
            }
            if (first) onMainThread(self, [store] { store->deliverWrites(); });
        });
}

void ProjectStore::deliverWrites() {
    std::vector<std::pair<std::function<void(std::exception_ptr)>, std::exception_ptr>> outcomes;
    {
        std::lock_guard lock(written_->mutex);
        outcomes.swap(written_->outcomes);
    }
    for (auto& [onWritten, error] : outcomes)
        if (onWritten) onWritten(error);
}

void ProjectStore::reportSaveFailure(std::exception_ptr error) {
    setLastError(sentenceWithReason("The project could not be saved: ", errorMessage(error)));
}

void ProjectStore::flushSaves() {
    writer_->flush();
    deliverWrites();
}

std::size_t ProjectStore::savesPending() const { return writer_->pending(); }

bool ProjectStore::save(const Project& project) { return save(project, {}); }

bool ProjectStore::save(const Project& project, std::function<void(bool written)> written) {
    Project copy = project;
    copy.modified = dateNow();
    const UUID id = copy.id;
    const std::uint64_t number = nextSave_++;

    auto it = std::find_if(projects_.begin(), projects_.end(), [&](const Project& p) { return p.id == id; });
    std::optional<Project> before;
    if (it != projects_.end()) before = *it;
    try {
        writeProject(copy, [this, id, number, before = std::move(before),
                            written = std::move(written)](std::exception_ptr error) {
            if (!error) {
                if (written) written(true);
                return;
            }
            reportSaveFailure(error);
            if (written) written(false);
            const auto latest = saveNumbers_.find(id);
            if (latest == saveNumbers_.end() || latest->second != number) return;  // a newer save came
            auto entry = std::find_if(projects_.begin(), projects_.end(), [&](const Project& p) { return p.id == id; });
            if (entry == projects_.end()) return;  // deleted meanwhile
            if (before)
                *entry = *before;
            else
                projects_.erase(entry);
            emit projectsChanged();
        });
    } catch (const std::exception& e) {
        setLastError(sentenceWithReason("The project could not be saved: ", e.what()));
        return false;
    }
    saveNumbers_[id] = number;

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
    // A save still waiting would make the folder's file again, or fail for want of the folder.
    writer_->discard(dir);
    saveNumbers_.erase(id);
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
