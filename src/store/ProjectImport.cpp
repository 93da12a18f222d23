// Probing movies and importing a video file as a new project: the store's members that deal with
// movie files. The copy and the probe run on a thread per import; everything that touches the
// store's state (the folder, the project, the save, the list) runs on the main thread.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/Asset.h"
#include "base/MediaError.h"
#include "base/Dispatch.h"
#include "base/MediaTime.h"
#include "model/CVLError.h"
#include "model/NewProject.h"
#include "store/Await.h"
#include "store/FileDescriptor.h"
#include "store/NameText.h"
#include "store/ProjectFileWriter.h"
#include "store/ProjectStore.h"

namespace cvl {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "“" + path.filename().string() + "”"; }

[[noreturn]] void throwCopyError(int error, const fs::path& from) {
    throw std::system_error(error, std::generic_category(), quoted(from) + " could not be copied");
}

// Copies `from` to the new file `to` in chunks, so that a stop request (the store going away)
// ends a long copy promptly. The destination must not exist yet. A stopped copy throws
// std::system_error with ECANCELED.
void copyFile(const fs::path& from, const fs::path& to, const std::stop_token& stop) {
    // Opened without blocking so that a named pipe or device under the chosen name cannot hold
    // the thread (and the store's destructor, which joins it) forever; only regular files are
    // copied.
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) throwCopyError(errno, from);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) throwCopyError(errno, from);
    if (S_ISDIR(info.st_mode)) throwCopyError(EISDIR, from);
    if (!S_ISREG(info.st_mode)) throwCopyError(EINVAL, from);

    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) throwCopyError(errno, from);

    std::vector<char> buffer(std::size_t{4} << 20);
    for (;;) {
        if (stop.stop_requested()) throwCopyError(ECANCELED, from);
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throwCopyError(errno, from);
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                throwCopyError(errno, from);
            }
            done += put;
        }
    }
    // On disk before the project file that names it is written: a power cut must never leave a
    // project whose movie is short.
    if (::fsync(out.get()) != 0) throwCopyError(errno, from);
    if (out.close() != 0) throwCopyError(errno, from);
}

// The probe reads the copy, whose name ("screen.mp4") the user never chose: its sentence names the
// chosen file instead. Kind and code stay as the media layer gave them.
RecordingMeta readCopy(const fs::path& copy, const fs::path& chosen) {
    try {
        return ProjectStore::readMeta(copy);
    } catch (const MediaError& e) {
        std::string text = e.what();
        const std::string was = quoted(copy);
        const std::string now = quoted(chosen);
        for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at + now.size()))
            text.replace(at, was.size(), now);
        throw e.withDetail(text);
    }
}

bool near(double value, double target) { return std::fabs(value - target) < 0.01; }

// The source's extension and its name without it. The text after the last point is the extension,
// even for a name that begins with that point (".mp4" has the extension "mp4" and an empty name).
std::pair<std::string, std::string> splitName(const fs::path& from) {
    const std::string file = from.filename().string();
    const auto dot = file.rfind('.');
    if (dot == std::string::npos) return {file, ""};
    return {file.substr(0, dot), file.substr(dot + 1)};
}

}  // namespace

const Project& ProjectStore::ImportResult::get() const {
    if (!project) {
        if (error) std::rethrow_exception(error);
        throw std::logic_error("the import has no project and no error");
    }
    return *project;
}

std::string ProjectStore::ImportResult::errorText() const { return errorMessage(error); }

std::int64_t ProjectStore::orientation(const AffineTransform& t) {
    struct Row {
        double a, b, c, d;
        std::int64_t code;
    };
    static constexpr Row rows[] = {{0, 1, -1, 0, 6}, {0, -1, 1, 0, 8}, {-1, 0, 0, -1, 3}};
    for (const Row& row : rows)
        if (near(t.a, row.a) && near(t.b, row.b) && near(t.c, row.c) && near(t.d, row.d)) return row.code;
    return 1;
}

RecordingMeta ProjectStore::readMeta(const fs::path& path) {
    const std::shared_ptr<const Asset> asset = Asset::open(path);
    const std::vector<AssetTrack> video = asset->tracks(MediaType::video);
    if (video.empty()) throw CVLError::noVideo();
    const AssetTrack& track = video.front();

    RecordingMeta meta;  // the defaults of a new recording: no pointer data, no webcam
    meta.videoFile = path.filename().string();
    meta.orientation = orientation(track.preferredTransform);
    double width = std::fabs(track.naturalSize.width);
    double height = std::fabs(track.naturalSize.height);
    if (meta.orientation >= 5 && meta.orientation <= 8) std::swap(width, height);
    meta.width = width;
    meta.height = height;

    const MediaTime duration = asset->duration();
    const double seconds = duration.isNumeric() ? duration.seconds() : 0.0;
    meta.duration = std::isfinite(seconds) && seconds >= 0 ? seconds : 0.0;
    meta.fps = track.nominalFrameRate > 0 ? static_cast<double>(track.nominalFrameRate) : 30.0;
    meta.hasAudio = !asset->tracks(MediaType::audio).empty();
    meta.source = RecordingSource::mac;
    return meta;
}

std::future<RecordingMeta> ProjectStore::readMetaAsync(fs::path path) {
    return namedAsync("cvl.read.meta", [path = std::move(path)] { return readMeta(path); });
}

ProjectStore::~ProjectStore() {
    // Accepted saves reach the disk; their outcomes are not delivered any more.
    writer_.reset();
    for (auto& [ticket, pending] : imports_) pending.stop.request_stop();
    for (auto& [ticket, pending] : imports_) {
        pending.end.wait();
        std::error_code ec;
        fs::remove_all(pending.folder, ec);
    }
}

void ProjectStore::importVideo(const fs::path& from, std::optional<std::string> name, ImportDone done) {
    const NewFolder made = newFolder();
    const auto [stem, extension] = splitName(from);
    const fs::path destination =
        made.folder / ("screen." + (extension.empty() ? std::string("mov") : lowercased(extension)));

    const std::uint64_t ticket = nextImport_++;
    PendingImport& pending = imports_[ticket];
    pending.folder = made.folder;
    pending.end = runOffMainThread(
        this, "cvl.import",
        [from, destination, stop = pending.stop.get_token()] {
            copyFile(from, destination, stop);
            return readCopy(destination, from);
        },
        [this, ticket, name = std::move(name), from, id = made.id, done = std::move(done)](
            Outcome<RecordingMeta> copy) mutable { finishImport(ticket, copy, name, from, id, done); });
}

void ProjectStore::finishImport(std::uint64_t ticket, Outcome<RecordingMeta>& copy, std::optional<std::string> name,
                                const fs::path& from, const UUID& id, const ImportDone& done) {
    fs::path folder;
    if (auto it = imports_.find(ticket); it != imports_.end()) {
        folder = it->second.folder;
        imports_.erase(it);
    }

    if (!copy.ok()) {
        ImportResult result;
        std::error_code ec;
        fs::remove_all(folder, ec);
        result.error = copy.error();
        if (done) done(std::move(result));
        return;
    }

    RecordingMeta meta = copy.value();
    meta.source = RecordingSource::imported;

    std::string projectName = name ? *name : splitName(from).first;
    if (projectName.empty()) projectName = "Imported video";

    Project project = newProject(id, std::move(projectName), std::move(meta), dateNow());
    project.edit.showCursor = false;  // an imported movie has no pointer data

    // The project joins the list only once its file is on disk: a project that was never written
    // would vanish at the next launch, and its folder with the whole movie would be left behind.
    auto fail = [this, folder, done](std::exception_ptr error) {
        reportSaveFailure(error);
        writer_->discard(folder);
        std::error_code ec;
        fs::remove_all(folder, ec);
        ImportResult failed;
        failed.error =
            std::make_exception_ptr(std::runtime_error(lastError().value_or("The project could not be saved")));
        if (done) done(std::move(failed));
    };
    try {
        writeProject(project, [this, project, fail, done](std::exception_ptr error) {
            if (error) return fail(error);
            projects_.insert(projects_.begin(), project);
            emit projectsChanged();
            ImportResult result;
            result.project = project;
            if (done) done(std::move(result));
        });
    } catch (...) {
        fail(std::current_exception());
    }
}

}  // namespace cvl
