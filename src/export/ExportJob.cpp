/*
 * Runs one export from the check of the destination to the finished file. The project is built
 * into a composition, a GIF or MP4 writer puts it into a temporary file, and that file replaces
 * the destination only if no stop came first. The writers get the job itself, through which they
 * can see the stop flag and hand in what the reader met; this goes into the result that run
 * returns. The flags are guarded by a lock, so cancel may be called from another thread while run
 * works.
 */
#include "export/ExportJob.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "export/ExportFiles.h"
#include "export/GifExport.h"
#include "export/Mp4Export.h"
#include "model/CVLError.h"

namespace cvl {

namespace {

using exportfiles::discard;

void report(const ExportJob::Progress& progress, double value) {
    if (progress) progress(value);
}

// The files an export reads: nothing it writes may be one of them.
std::vector<std::filesystem::path> inputsOf(const Project& project, const std::filesystem::path& folder) {
    // Only the last part of a stored name is used, so every input is looked for directly in the
    // project's folder, even if the stored text has folders in it.
    const auto inFolder = [&](const std::string& stored) { return folder / std::filesystem::path(stored).filename(); };
    std::vector<std::filesystem::path> inputs{folder / "project.json"};
    if (!project.meta.videoFile.empty()) inputs.push_back(inFolder(project.meta.videoFile));
    if (project.meta.webcamFile && !project.meta.webcamFile->empty())
        inputs.push_back(inFolder(*project.meta.webcamFile));
    if (const auto* image = project.edit.background.asImage(); image != nullptr && !image->fileName.empty())
        inputs.push_back(inFolder(image->fileName));
    return inputs;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

// A gap no larger than the slack does not count, so small differences in length raise no notice.
bool ExportResult::shortfall() const { return deliveredSeconds + shortfallSlack < expectedSeconds; }

std::string ExportResult::notice() const {
    std::string text;
    if (shortfall()) {
        text = "The recording's media ends after " + seconds(deliveredSeconds) + " seconds of the " +
               seconds(expectedSeconds) + " the project expects, so the export is incomplete.";
    }
    const std::int64_t skipped = skippedFrames + skippedSoundPackets;
    if (skipped > 0) {
        if (!text.empty()) text += " ";
        text += "The recording is damaged: " + std::to_string(skipped) +
                (skipped == 1 ? " piece of picture or sound could not be read and was left out."
                              : " pieces of picture or sound could not be read and were left out.");
    }
    return text;
}

bool ExportJob::cancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

void ExportJob::cancel() {
    std::lock_guard lock(lock_);
    cancelled_ = true;
}

// Shares the lock with cancel, so the two cannot cross. A stop that comes first makes this return
// false and run drops the file; one that comes later no longer prevents the commit.
bool ExportJob::markFinished() {
    std::lock_guard lock(lock_);
    if (cancelled_) return false;
    finished_ = true;
    return true;
}

void ExportJob::checkDestination(const Project& project, const std::filesystem::path& folder,
                                 const std::filesystem::path& destination) {
    exportfiles::checkReplaceable(destination, inputsOf(project, folder));
}

// Grows with the pixels per second and stops at 120 million. 1920 × 1080 at 60 frames and factor
// 0.11 gives about 13.7 million, while 7680 × 4320 at 60 would give about 219 million and is
// capped. Working in double avoids integer overflow in the product.
std::int64_t ExportJob::averageBitRate(int width, int height, std::int64_t fps, VideoCodec codec) {
    const double c = codec == VideoCodec::hevc ? 0.07 : 0.11;
    const double rate = std::min(double(width) * double(height) * double(fps) * c, 120'000'000.0);
    return static_cast<std::int64_t>(rate);
}

ExportResult ExportJob::run(const Project& project, const std::filesystem::path& folder, const ExportOptions& options,
                            const std::filesystem::path& to, const Progress& progress) {
    // Checked before anything is built, so a refused destination costs no work and leaves nothing
    // behind.
    checkDestination(project, folder, to);
    destination_ = to;

    const bool isGif = options.format == ExportOptions::Format::gif;
    const Layout::Size size = isGif ? Layout::gifSize(project.edit.aspect, options.gifLongSide)
                                    : Layout::outputSize(project.edit.aspect, rawValue(options.resolution));
    const std::int64_t fps = isGif ? GifExport::frameRate(options.gifFPS) : options.fps;
    const bool includeAudio = !isGif && project.edit.includeAudio;
    if (!(size.width >= 1 && size.height >= 1 && size.width <= maxSide && size.height <= maxSide)) {
        throw CVLError::cannotWrite("A picture of " + std::to_string(std::int64_t(size.width)) + " × " +
                                    std::to_string(std::int64_t(size.height)) + " pixels is outside the 1 to " +
                                    std::to_string(std::int64_t(maxSide)) + " pixels a side that can be made.");
    }

    BuiltComposition built = CompositionBuilder::buildNow(project, folder, size, fps, includeAudio);

    if (isGif) {
        // The limit applies to the output, not the recording, so it can be tested only once the
        // timeline is built: 90 seconds played throughout at double speed make 45 and pass.
        if (built.timeline.outputDuration() > gifLimitSeconds)
            throw CVLError::tooLong(
                "GIFs are limited to 60 seconds. Trim, cut or speed up parts, or export an MP4 "
                "instead.");
    }
    if (cancelled()) throw CVLError::cancelled();

    // The output length the project asks for: its edits over the full recording. A movie that
    // holds less makes a shorter composition; that difference is reported, not hidden.
    result_ = ExportResult{};
    result_.deliveredSeconds = built.timeline.outputDuration();
    result_.expectedSeconds = result_.deliveredSeconds;
    // If the project states 100 seconds but the movie holds 90, an unedited export delivers 90 and
    // expects 100. When the movie is at least as long as stated, both values stay equal.
    if (project.meta.duration > built.timeline.sourceDuration())
        result_.expectedSeconds = Timeline(project.meta.duration, project.edit).outputDuration();

    const std::filesystem::path temporary = exportfiles::temporaryBeside(to);
    try {
        if (isGif) {
            GifExport::write(*this, built, fps, temporary, progress);
        } else {
            Mp4Export::write(*this, built, options.codec, temporary, progress, options.encoderPreset);
        }
    } catch (...) {
        // Whatever the writer throws, a stop included, the partial file is removed and the
        // exception passes on unchanged.
        discard(temporary);
        throw;
    }
    if (!markFinished()) {
        discard(temporary);
        throw CVLError::cancelled();
    }
    // Stands outside the try block because commit removes the temporary file itself when it fails.
    exportfiles::commit(temporary, to);
    report(progress, 1.0);
    return result_;
}

void ExportJob::collect(const AssetReader& reader, const BuiltComposition& built) {
    const AssetReaderReport seen = reader.report();
    // Counts are added up, so a writer that uses more than one reader can call this for each.
    result_.skippedFrames += seen.skippedVideoPackets;
    result_.skippedSoundPackets += seen.skippedAudioPackets;
    // Only the screen track shortens the delivered time; a webcam or sound track that ends early
    // does not. The minimum lets the value only shrink: with 30 seconds planned and the screen
    // ending at 24.5, it becomes 24.5, while an end at 31 leaves 30.
    if (const auto ended = seen.mediaEndedAt.find(built.screenTrackID); ended != seen.mediaEndedAt.end()) {
        const double at = ended->second.seconds();
        if (std::isfinite(at)) result_.deliveredSeconds = std::min(result_.deliveredSeconds, std::max(at, 0.0));
    }
}

}  // namespace cvl
