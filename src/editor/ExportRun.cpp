#include "editor/ExportRun.h"

#include <sys/resource.h>

#include <unistd.h>
#include <system_error>

#include <QMetaObject>

#include "export/ExportFiles.h"
#include "export/ExportFolder.h"
#include "media/Dispatch.h"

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

void ExportRun::setNotice(std::optional<std::string> notice) {
    if (notice == notice_) return;
    notice_ = std::move(notice);
    emit noticeChanged();
}

fs::path ExportRun::stagingFile(const std::string& projectName, ExportOptions::Format format) {
    return ExportFolder::path() /
           (ExportFolder::safeName(projectName) + (format == ExportOptions::Format::gif ? ".gif" : ".mp4"));
}

void ExportRun::start(const Project& project, const fs::path& folder, std::optional<fs::path> destination) {
    if (job_) return;
    if (worker_.joinable()) worker_.join();  // the previous export's thread has already ended

    auto job = std::make_shared<ExportJob>();
    job_ = job;
    emit jobChanged();
    setError(std::nullopt);
    setResult(std::nullopt);
    setNotice(std::nullopt);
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

    worker_ = namedThread("cvl.export.run", [this, job, project, folder, options, staging,
                                             destination = std::move(destination), reporter = std::move(reporter)] {
        // The export's threads are made from this one and take its niceness: the editor's main
        // thread stays ahead of them while a long export uses every core.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), exportNiceness);
        std::optional<fs::path> result;
        std::optional<std::string> notice;
        std::optional<std::string> error;
        const bool elsewhere = destination && !sameFile(*destination, staging);
        try {
            // Refused before anything is written: a destination the export reads from, or one
            // that is not a file that may be replaced.
            if (elsewhere) ExportJob::checkDestination(project, folder, *destination);
            const ExportResult outcome = job->run(project, folder, options, staging, reporter);
            if (elsewhere) {
                try {
                    // Again, as the user's files may have changed while the export ran.
                    ExportJob::checkDestination(project, folder, *destination);
                } catch (...) {
                    exportfiles::discard(staging);
                    throw;
                }
                ExportFolder::moveIntoPlace(staging, *destination);
                result = *destination;
            } else {
                result = staging;
            }
            if (std::string text = outcome.notice(); !text.empty()) notice = std::move(text);
        } catch (const CVLError& e) {
            if (e.kind() != CVLError::Kind::cancelled) error = e.description();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = CVLError::cannotWrite("").description();
        }
        QMetaObject::invokeMethod(
            this,
            [this, job, result = std::move(result), notice = std::move(notice), error = std::move(error)] {
                finish(job, result, notice, error);
            },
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
                       std::optional<std::string> notice, std::optional<std::string> error) {
    if (job_ != job) return;
    setProgress(std::nullopt);
    job_.reset();
    emit jobChanged();
    if (result) setResult(std::move(result));
    setNotice(std::move(notice));
    setError(std::move(error));
}

}  // namespace cvl
