/*
 * Builds a Project from what a recording left in its folder. After a cut-off recording
 * factsOfFolder first gathers the facts from the log and the folder's time; makeRecordingProject
 * then reads screen.mov, adds pointer data and the webcam where the facts allow, and derives the
 * zooms from the clicks. A missing log or an unusable webcam movie leaves those parts out, while
 * an unreadable or too short screen.mov throws.
 */
#include "store/RecordingProject.h"

#include <QDateTime>
#include <QLocale>

#include <chrono>
#include <system_error>

#include "media/Asset.h"
#include "model/CVLError.h"
#include "model/NewProject.h"
#include "motion/AutoZoom.h"
#include "store/AtomicFile.h"
#include "store/ProjectStore.h"

namespace cvl {
namespace fs = std::filesystem;

namespace {

constexpr const char* kWebcamFile = "webcam.mov";

// A file that opens but has no video track counts as unusable too. Exceptions end here, so a
// damaged webcam movie costs the project its webcam and not the whole recording.
bool movieOpens(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    try {
        return !Asset::open(file)->tracks(MediaType::video).empty();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

QString recordingName(const QDateTime& when, const QLocale& locale) {
    // "AP": the upper-case marker ("10:47 AM"); Qt's "a" would write it in lower case.
    return QStringLiteral("Recording ") + locale.toString(when, QStringLiteral("d MMM yyyy, h:mm AP"));
}

std::string recordingName(Date when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return recordingName(QDateTime::fromMSecsSinceEpoch(ms), QLocale::system()).toStdString();
}

Project makeRecordingProject(const RecordingFacts& facts) {
    RecordingMeta meta = ProjectStore::readMeta(facts.folder / "screen.mov");
    // The negated comparison also turns away a NaN duration, which a plain "<= 0.05" would let
    // through.
    if (!(meta.duration > 0.05)) throw CVLError::cannotRead("The file is empty.");
    meta.fps = 60;
    meta.source = RecordingSource::mac;
    if (facts.pointer && facts.firstFrame) {
        PointerLog::Result log = facts.pointer->result(*facts.firstFrame, facts.region, meta.duration);
        meta.cursor = std::move(log.cursor);
        meta.clicks = std::move(log.clicks);
        meta.keys = std::move(log.keys);
    }
    if (facts.webcamStart && facts.firstFrame && movieOpens(facts.folder / kWebcamFile)) {
        meta.webcamFile = kWebcamFile;
        // Both times are on the host clock: a webcam begun at 12.4 with the first frame at 12.0
        // gives 0.4, one begun earlier gives a negative offset.
        meta.webcamOffset = *facts.webcamStart - *facts.firstFrame;
        meta.webcamMirrored = true;
    }

    Project project = newProject(facts.id, recordingName(facts.when), std::move(meta), facts.when);
    // meta was moved into the project above, so the clicks and the duration must be read from
    // project.meta here.
    project.edit.zooms = AutoZoom::segments(project.meta.clicks, project.meta.duration, !project.meta.cursor.empty(),
                                            AutoZoom::Options{});
    return project;
}

RecordingFacts factsOfFolder(const UUID& id, const fs::path& folder) {
    RecordingFacts facts;
    facts.id = id;
    facts.folder = folder;
    std::error_code ec;
    const auto written = fs::last_write_time(folder, ec);
    // File times count from the file clock's own epoch and have to be converted to system time;
    // when the time cannot be read, the present moment stands in.
    facts.when = ec ? dateNow()
                    : std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(written));
    try {
        RecordingLog log = RecordingLog::parse(readWholeFile(folder / RecordingLog::kFileName));
        facts.firstFrame = log.firstFrame;
        if (log.region) facts.region = *log.region;
        facts.webcamStart = log.webcamStart;
        facts.pointer = std::make_shared<const PointerLog>(std::move(log.pointer));
    } catch (const std::exception&) {
        // No log: a recording without pointer data.
    }
    return facts;
}

}  // namespace cvl
