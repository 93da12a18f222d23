#include "editor/ExportRun.h"

#include <pthread.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

#include <QMetaObject>

#include "export/ExportFolder.h"

namespace cvl {

namespace fs = std::filesystem;

// The latest progress of one export and whether a delivery to the main thread is already queued,
// so a fast exporter never floods the event loop: at most one report per export is in flight.
struct ExportRun::ProgressMailbox {
    std::atomic<double> latest{0};
    std::atomic<bool> queued{false};
};

namespace {

constexpr int exportNiceness = 4;

std::string movedText(const fs::path& to, const std::error_code& ec) {
    return "It could not be moved to " + to.string() + ": " + ec.message() + ".";
}

// Makes the copy's bytes durable before it replaces the destination, so a crash right after the
// rename never leaves an empty file where the old one was.
void syncFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
}

}  // namespace

ExportRun::ExportRun(QObject* parent) : QObject(parent) {}

ExportRun::~ExportRun() {
    if (job_) job_->cancel();
    if (worker_.joinable()) worker_.join();
}

void ExportRun::setOptions(const ExportOptions& options) {
    if (options == options_) return;
    options_ = options;
    emit optionsChanged();
}

void ExportRun::setProgress(std::optional<double> progress) {
    if (progress == progress_) return;
    progress_ = progress;
    emit progressChanged();
}

void ExportRun::setResult(std::optional<fs::path> result) {
    if (result == result_) return;
    result_ = std::move(result);
    emit resultChanged();
}

void ExportRun::setError(std::optional<std::string> error) {
    if (error == error_) return;
    error_ = std::move(error);
    emit errorChanged();
}

fs::path ExportRun::stagingFile(const std::string& projectName, ExportOptions::Format format) {
    return ExportFolder::url() /
           (ExportFolder::safeName(projectName) + (format == ExportOptions::Format::gif ? ".gif" : ".mp4"));
}

void ExportRun::moveIntoPlace(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) {
        std::error_code ignored;
        fs::remove(from, ignored);
        throw CVLError::cannotWrite(movedText(to, ec));
    }
    // Another file system: copy beside the destination, then rename over it, so the destination
    // is either the old file or the whole new one.
    // (Appended piece by piece: GCC 12's Release build wrongly reports "." + a temporary string.)
    std::string hidden = ".";
    hidden += to.filename().string();
    hidden += ".";
    hidden += UUID::random().text().substr(0, 8);
    hidden += ".part";
    const fs::path partial = to.parent_path() / hidden;
    std::error_code copyError;
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing, copyError);
    if (!copyError) {
        syncFile(partial);
        fs::rename(partial, to, copyError);
    }
    std::error_code ignored;
    fs::remove(from, ignored);
    if (copyError) {
        fs::remove(partial, ignored);
        throw CVLError::cannotWrite(movedText(to, copyError));
    }
}

void ExportRun::start(const Project& project, const fs::path& folder, std::optional<fs::path> destination) {
    if (job_) return;
    if (worker_.joinable()) worker_.join();  // the previous export's thread has already ended

    auto job = std::make_shared<ExportJob>();
    job_ = job;
    emit jobChanged();
    setError(std::nullopt);
    setResult(std::nullopt);
    setProgress(0.0);

    const ExportOptions options = options_;
    const fs::path staging = stagingFile(project.name, options.format);
    auto box = std::make_shared<ProgressMailbox>();
    // Called from the exporter's threads; each report hops to the main thread on its own.
    ExportJob::Progress reporter = [this, job, box](double v) {
        box->latest.store(v);
        if (box->queued.exchange(true)) return;
        QMetaObject::invokeMethod(
            this, [this, job, box] { deliverProgress(job, box); }, Qt::QueuedConnection);
    };

    worker_ = std::jthread([this, job, project, folder, options, staging, destination = std::move(destination),
                            reporter = std::move(reporter)] {
        pthread_setname_np(pthread_self(), "cvl-export-run");
        // The export's threads are made from this one and take its niceness: the editor's main
        // thread stays ahead of them while a long export uses every core.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), exportNiceness);
        std::optional<fs::path> result;
        std::optional<std::string> error;
        try {
            job->run(project, folder, options, staging, reporter);
            if (destination && !sameFile(*destination, staging)) {
                moveIntoPlace(staging, *destination);
                result = *destination;
            } else {
                result = staging;
            }
        } catch (const CVLError& e) {
            if (e.kind() != CVLError::Kind::cancelled) error = e.description();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = CVLError::cannotWrite("").description();
        }
        QMetaObject::invokeMethod(
            this, [this, job, result = std::move(result), error = std::move(error)] { finish(job, result, error); },
            Qt::QueuedConnection);
    });
}

void ExportRun::stop() {
    if (job_) job_->cancel();
}

void ExportRun::deliverProgress(const std::shared_ptr<ExportJob>& job, const std::shared_ptr<ProgressMailbox>& box) {
    box->queued.store(false);
    if (job_ != job) return;
    setProgress(box->latest.load());
}

void ExportRun::finish(const std::shared_ptr<ExportJob>& job, std::optional<fs::path> result,
                       std::optional<std::string> error) {
    if (job_ != job) return;
    setProgress(std::nullopt);
    job_.reset();
    emit jobChanged();
    if (result) setResult(std::move(result));
    setError(std::move(error));
}

}  // namespace cvl
