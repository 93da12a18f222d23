#include "editor/ExportRun.h"

#include <sys/resource.h>

#include <unistd.h>

#include <system_error>

#include <QPointer>

#include "export/ExportFiles.h"
#include "export/ExportFolder.h"
#include "base/Dispatch.h"
#include "model/CVLError.h"
#include "store/Property.h"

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
    // The stopped export discards its file; the destination is as it was once this returns.
    end_.wait();
}

void ExportRun::setOptions(const ExportOptions& options) {
    assignProperty(options_, options, this, &ExportRun::optionsChanged);
}

void ExportRun::setProgress(std::optional<double> progress) {
    assignProperty(progress_, progress, this, &ExportRun::progressChanged);
}

void ExportRun::setResult(std::optional<fs::path> result) {
    assignProperty(result_, std::move(result), this, &ExportRun::resultChanged);
}

void ExportRun::setError(std::optional<std::string> error) {
    assignProperty(error_, std::move(error), this, &ExportRun::errorChanged);
}

void ExportRun::setNotice(std::optional<std::string> notice) {
    assignProperty(notice_, std::move(notice), this, &ExportRun::noticeChanged);
}

fs::path ExportRun::stagingFile(const std::string& projectName, ExportOptions::Format format) {
    return ExportFolder::path() /
           (ExportFolder::safeName(projectName) + (format == ExportOptions::Format::gif ? ".gif" : ".mp4"));
}

void ExportRun::start(const Project& project, const fs::path& folder, std::optional<fs::path> destination) {
    if (job_) return;

    auto job = std::make_shared<ExportJob>();
    job_ = job;
    emit jobChanged();
    setError(std::nullopt);
    setResult(std::nullopt);
    setNotice(std::nullopt);
    setProgress(0.0);
    run(job, project, folder, std::move(destination));
}

QCoro::Task<> ExportRun::run(std::shared_ptr<ExportJob> job, Project project, fs::path folder,
                             std::optional<fs::path> destination) {
    const ExportOptions options = options_;
    const fs::path staging = stagingFile(project.name, options.format);
    auto box = std::make_shared<ProgressMailbox>();
    // Called from the exporter's threads; each report hops to the main thread on its own.
    ExportJob::Progress reporter = [self = QPointer<QObject>(this), run = this, job, box](double v) {
        box->latest.store(v);
        if (box->queued.exchange(true)) return;
        onMainThread(self, [run, job, box] { run->deliverProgress(job, box); });
    };

    auto exporting = offMainThread(
        this, "cvl.export.wait",
        [job, project, folder, options, staging, destination = std::move(destination), reporter = std::move(reporter)] {
            Ending end;
            // The export's threads are made from this one and take its niceness: the editor's main
            // thread stays ahead of them while a long export uses every core. An ordinary user cannot
            // take a niceness back, so it is given to a thread that ends with the export, never to
            // the pool's thread.
            namedThread("cvl.export.run", [&] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), exportNiceness);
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
                        end.result = *destination;
                    } else {
                        end.result = staging;
                    }
                    if (std::string text = outcome.notice(); !text.empty()) end.notice = std::move(text);
                } catch (const CVLError& e) {
                    if (e.kind() != CVLError::Kind::cancelled) end.error = e.description();
                } catch (const MediaError& e) {
                    end.error = exportfiles::readFailure(e, staging).description();
                } catch (const std::exception& e) {
                    end.error = e.what();
                } catch (...) {
                    end.error = CVLError::cannotWrite("").description();
                }
            }).join();
            return end;
        });
    end_ = exporting.end();
    Outcome<Ending> ended = co_await exporting;
    Ending end;
    if (ended.ok())
        end = std::move(ended.value());
    else
        end.error = CVLError::cannotWrite("").description();
    finish(job, std::move(end));
}

void ExportRun::stop() {
    if (job_) job_->cancel();
}

void ExportRun::deliverProgress(const std::shared_ptr<ExportJob>& job, const std::shared_ptr<ProgressMailbox>& box) {
    box->queued.store(false);
    if (job_ != job) return;
    setProgress(box->latest.load());
}

void ExportRun::finish(const std::shared_ptr<ExportJob>& job, Ending end) {
    if (job_ != job) return;
    setProgress(std::nullopt);
    job_.reset();
    emit jobChanged();
    if (end.result) setResult(std::move(end.result));
    setNotice(std::move(end.notice));
    setError(std::move(end.error));
}

}  // namespace cvl
