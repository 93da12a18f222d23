#pragma once
// The export progress of one open editor: the choices made in the export panel, at most one running
// export, its progress, and the last result or error. The editor screen makes one per open project
// and stops its export when the editor goes away.
//
// States as the views see them (job / progress / result / error):
//   idle      none / none / none / none         finished  none / none / file / none
//   running   job  / 0…1  / none / none         failed    none / none / none / message
//   stopped   none / none / none / none
//
// A finished export may also carry a notice (ExportResult::notice: the recording's media ended early,
// or damaged pieces were left out). It is not an error: the file was made and is the result.
//
// The destination is checked before anything is written (ExportJob::checkDestination: never one of
// the export's own inputs, never a folder or a device) and replaced only once the new file is
// complete (ExportFolder::moveIntoPlace), so a failed or stopped export leaves it as it was.
//
// Threads: a main-thread object. The export is awaited on the work pool (store/Await.h) and runs on
// a thread of its own made there ("cvl.export.run", at a lower priority that ends with it):
// ExportJob::run into the staging folder, then the move to the chosen destination. Its progress and its end reach
// the main thread through its event loop; progress is applied only while its job is still the
// current one, so a late report never brings a finished export back. Destroying the run stops a
// running export and waits for it to end (the job notices the stop within a frame).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QObject>

#include "export/ExportJob.h"
#include "export/ExportOptions.h"
#include "model/Project.h"
#include "store/Await.h"

namespace cvl {

class ExportRun : public QObject {
    Q_OBJECT
    Q_PROPERTY(cvl::ExportOptions options READ options WRITE setOptions NOTIFY optionsChanged)
    Q_PROPERTY(std::optional<double> progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(std::optional<std::filesystem::path> result READ result NOTIFY resultChanged)
    Q_PROPERTY(std::optional<std::string> error READ error NOTIFY errorChanged)
    Q_PROPERTY(std::optional<std::string> notice READ notice NOTIFY noticeChanged)

public:
    explicit ExportRun(QObject* parent = nullptr);
    ~ExportRun() override;

    // The panel's choices; they last as long as this run.
    const ExportOptions& options() const { return options_; }
    void setOptions(const ExportOptions& options);
    // Absent while no export runs; 0…1 while one runs.
    const std::optional<double>& progress() const { return progress_; }
    // The file the last export produced.
    const std::optional<std::filesystem::path>& result() const { return result_; }
    // Why the last export failed, as a sentence for the user.
    const std::optional<std::string>& error() const { return error_; }
    // What the user should know about the last finished export's file (whole sentences); absent
    // for a clean export and whenever there is no result.
    const std::optional<std::string>& notice() const { return notice_; }
    // Replaces the notice (the panel says there that the finished file could not be shown).
    void setNotice(std::optional<std::string> notice);
    // The running export's job; present exactly while an export runs.
    const std::shared_ptr<ExportJob>& job() const { return job_; }

    // Exports `project` (its movies in `folder`) with the current options into the staging folder
    // and moves the file to `destination` (kept in the staging folder when there is none or it is
    // the staging file itself). Returns at once. Does nothing while an export runs.
    void start(const Project& project, const std::filesystem::path& folder,
               std::optional<std::filesystem::path> destination);

    // Sets the running job's stop flag; the export then ends without a result or a message.
    void stop();

    // The staging file of a project: the staging folder joined with its safe name and the format's
    // extension.
    static std::filesystem::path stagingFile(const std::string& projectName, ExportOptions::Format format);

signals:
    void optionsChanged();
    void progressChanged();
    void resultChanged();
    void errorChanged();
    void noticeChanged();
    // An export started or ended (finished, failed or stopped).
    void jobChanged();

private:
    struct ProgressMailbox;
    void setProgress(std::optional<double> progress);
    void setResult(std::optional<std::filesystem::path> result);
    void setError(std::optional<std::string> error);
    void deliverProgress(const std::shared_ptr<ExportJob>& job, const std::shared_ptr<ProgressMailbox>& box);
    // How an export ended: a file (maybe with a notice), an error, or neither (stopped).
    struct Ending {
        std::optional<std::filesystem::path> result;
        std::optional<std::string> notice;
        std::optional<std::string> error;
    };
    QCoro::Task<> run(std::shared_ptr<ExportJob> job, Project project, std::filesystem::path folder,
                      std::optional<std::filesystem::path> destination);
    void finish(const std::shared_ptr<ExportJob>& job, Ending end);

    ExportOptions options_;
    std::optional<double> progress_;
    std::optional<std::filesystem::path> result_;
    std::optional<std::string> error_;
    std::optional<std::string> notice_;
    std::shared_ptr<ExportJob> job_;
    WorkEnd end_;  // of the latest export
};

}  // namespace cvl
