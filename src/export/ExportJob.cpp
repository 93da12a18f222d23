#include "export/ExportJob.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "export/ExportFiles.h"
#include "export/GifExport.h"
#include "media/AssetWriter.h"
#include "base/Dispatch.h"
#include "model/CVLError.h"

namespace cvl {

namespace {

using exportfiles::discard;

void report(const ExportJob::Progress& progress, double value) {
    if (progress) progress(value);
}

// The files an export reads: nothing it writes may be one of them.
std::vector<std::filesystem::path> inputsOf(const Project& project, const std::filesystem::path& folder) {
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

std::int64_t ExportJob::averageBitRate(int width, int height, std::int64_t fps, VideoCodec codec) {
    const double c = codec == VideoCodec::hevc ? 0.07 : 0.11;
    const double rate = std::min(double(width) * double(height) * double(fps) * c, 120'000'000.0);
    return static_cast<std::int64_t>(rate);
}

ExportResult ExportJob::run(const Project& project, const std::filesystem::path& folder, const ExportOptions& options,
                            const std::filesystem::path& to, const Progress& progress) {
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
    if (project.meta.duration > built.timeline.sourceDuration())
        result_.expectedSeconds = Timeline(project.meta.duration, project.edit).outputDuration();

    const std::filesystem::path temporary = exportfiles::temporaryBeside(to);
    try {
        if (isGif) {
            GifExport::write(*this, built, fps, temporary, progress);
        } else {
            mp4(built, size, options, temporary, progress);
        }
    } catch (...) {
        discard(temporary);
        throw;
    }
    if (!markFinished()) {
        discard(temporary);
        throw CVLError::cancelled();
    }
    exportfiles::commit(temporary, to);
    report(progress, 1.0);
    return result_;
}

void ExportJob::collect(const AssetReader& reader, const BuiltComposition& built) {
    const AssetReaderReport seen = reader.report();
    result_.skippedFrames += seen.skippedVideoPackets;
    result_.skippedSoundPackets += seen.skippedAudioPackets;
    if (const auto ended = seen.mediaEndedAt.find(built.screenTrackID); ended != seen.mediaEndedAt.end()) {
        const double at = ended->second.seconds();
        if (std::isfinite(at)) result_.deliveredSeconds = std::min(result_.deliveredSeconds, std::max(at, 0.0));
    }
}

ExportJob::Reader ExportJob::reader(const BuiltComposition& built) {
    Reader parts;
    try {
        parts.reader = std::make_unique<AssetReader>(built.composition);
    } catch (const MediaError& e) {
        throw CVLError::cannotRead(exportfiles::mediaFailure(e, {}));
    } catch (const std::exception& e) {
        throw CVLError::cannotRead(exportfiles::mediaFailure(MediaError(MediaError::Kind::cannotOpen, e.what()), {}));
    }

    std::vector<TrackID> videoTracks;
    for (const CompositionTrack* track : built.composition.tracks(MediaType::video))
        videoTracks.push_back(track->trackID());
    parts.video = std::make_shared<AssetReaderVideoCompositionOutput>(videoTracks, built.videoComposition);
    // The webcam is an optional part: a webcam movie too damaged to decode is left out.
    if (built.webcamTrackID) parts.video->setOptionalTracks({*built.webcamTrackID});
    if (!parts.reader->canAddOutput(*parts.video)) throw CVLError::cannotRead("The video could not be prepared.");
    parts.reader->addOutput(parts.video);

    std::vector<TrackID> audioTracks;
    for (const CompositionTrack* track : built.composition.tracks(MediaType::audio))
        audioTracks.push_back(track->trackID());
    if (!audioTracks.empty()) {
        auto audio = std::make_shared<AssetReaderAudioMixOutput>(audioTracks, AudioFormat{48000, 2, SampleFormat::s16});
        if (parts.reader->canAddOutput(*audio)) {
            parts.reader->addOutput(audio);
            parts.audio = std::move(audio);
        }
    }
    return parts;
}

void ExportJob::mp4(const BuiltComposition& built, Layout::Size size, const ExportOptions& options,
                    const std::filesystem::path& to, const Progress& progress) {
    Reader parts = reader(built);
    AssetReader& reader = *parts.reader;
    // The writer keeps frames of its own queued and the compositor has requests in flight, so one
    // finished frame waiting here keeps the encoder fed; each more costs a full picture (33 MB at
    // 4K).
    parts.video->setWorkAhead(1);
    // Two frame threads decode a 2880x1800 recording several times faster than an export uses its
    // frames; each more holds pictures of its own (about 15 MB apiece at that size) and buys no speed.
    parts.video->setDecoderThreads(2);
    parts.video->setConvertingAside(true);
    // The compositor's bands come out in the encoder's own format: no full-size BGRA frame is
    // queued, and none is converted again on the way in.
    parts.video->setPixelFormat(PixelFormat::yuv420);

    std::unique_ptr<AssetWriter> writer;
    try {
        writer = std::make_unique<AssetWriter>(to, FileType::mpeg4);
    } catch (const MediaError& e) {
        throw CVLError::cannotWrite(exportfiles::mediaFailure(e, destination_));
    } catch (const std::exception& e) {
        throw CVLError::cannotWrite(exportfiles::mediaFailure(MediaError(MediaError::Kind::cannotWrite, e.what()), destination_));
    }
    writer->setShouldOptimizeForNetworkUse(true);

    // The frame rate the video composition delivers: a rate below 1 or above 120 would otherwise
    // give the encoder a negative bit rate or a key-frame interval the frames never reach.
    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    const MediaTime frameDuration = built.videoComposition.frameDuration;
    const std::int64_t f = frameDuration.timescale();

    VideoSettings videoSettings;
    videoSettings.codec = options.codec;
    videoSettings.width = w;
    videoSettings.height = h;
    videoSettings.averageBitRate = averageBitRate(w, h, f, options.codec);
    videoSettings.expectedFrameRate = static_cast<int>(f);
    videoSettings.maxKeyFrameInterval = static_cast<int>(2 * f);
    videoSettings.expectedDuration = built.timeline.outputDuration();
    videoSettings.preset = options.encoderPreset;
    std::shared_ptr<AssetWriterInput> videoInput;
    try {
        videoInput = AssetWriterInput::video(videoSettings);
        videoInput->setExpectsMediaDataInRealTime(false);
        if (!writer->canAdd(*videoInput))
            videoInput.reset();
        else
            writer->add(videoInput);
    } catch (const std::exception&) {
        videoInput.reset();
    }
    if (!videoInput) throw CVLError::cannotWrite("This video format is not available on this device.");

    std::shared_ptr<AssetWriterInput> audioInput;
    if (parts.audio) {
        try {
            auto input = AssetWriterInput::audio(AudioSettings{48000, 2, 160000});
            input->setExpectsMediaDataInRealTime(false);
            if (writer->canAdd(*input)) {
                writer->add(input);
                audioInput = std::move(input);
            }
        } catch (const std::exception&) {
            // The file is made without sound; the sound output is drained instead.
        }
    }

    if (!reader.startReading()) throw CVLError::cannotRead(exportfiles::mediaFailure(reader.error(), destination_));
    if (!writer->startWriting()) {
        reader.cancelReading();
        discard(to);
        throw CVLError::cannotWrite(exportfiles::mediaFailure(writer->error(), destination_));
    }
    writer->startSession(MediaTime::zero());
    const double total = std::max(built.composition.duration().seconds(), 0.001);

    Guarded<bool> failed(false);
    Guarded<std::optional<MediaTime>> last;
    Guarded<std::optional<MediaError>> pumpError;  // what a pump threw, the last resort for a message
    std::latch group(parts.audio ? 2 : 1);  // an audio input only ever comes with an audio output

    // Each pump keeps its queue until its stream is done: a non-real-time input makes append()
    // wait while the encoder is busy, so no pump ever waits for a call-back that a failed writer
    // would never make.
    auto pump = [&](AssetReaderOutput& output, AssetWriterInput& input, bool video) {
        try {
            for (;;) {
                if (cancelled() || failed.get() || reader.status() == AssetReaderStatus::failed) break;
                SampleBuffer sample = output.copyNextSampleBuffer();
                if (!sample.isValid()) break;
                const MediaTime pts = sample.presentationTime();
                const MediaTime duration = sample.duration();
                // Handed over: the picture is free while append waits for the encoder.
                if (!input.append(std::move(sample))) {
                    *failed.lock() = true;
                    break;
                }
                if (video) {
                    const bool usable = duration.isNumeric() && duration > MediaTime::zero();
                    *last.lock() = pts + (usable ? duration : frameDuration);
                    report(progress, std::min(pts.seconds() / total, 1.0));
                }
            }
        } catch (const MediaError& e) {
            *pumpError.lock() = e;
            *failed.lock() = true;
        } catch (const std::exception& e) {
            *pumpError.lock() = MediaError(MediaError::Kind::cannotEncode, e.what());
            *failed.lock() = true;
        }
        input.markAsFinished();
        group.count_down();
    };

    {
        SerialQueue videoQueue("cvl.export.video", "cvl.export.vid");
        SerialQueue audioQueue("cvl.export.audio", "cvl.export.aud");
        videoQueue.post([&] { pump(*parts.video, *videoInput, true); });
        if (audioInput) {
            audioQueue.post([&] { pump(*parts.audio, *audioInput, false); });
        } else if (parts.audio) {
            audioQueue.post([&] {
                try {
                    while (!cancelled() && !failed.get() && parts.audio->copyNextSampleBuffer().isValid()) {}
                } catch (const std::exception&) {}
                group.count_down();
            });
        }
        group.wait();
    }

    // The finish step.
    const bool isCancelled = cancelled();
    const bool isFailed = failed.get();
    if (reader.status() == AssetReaderStatus::reading && (isCancelled || isFailed)) reader.cancelReading();

    if (isCancelled) {
        writer->cancelWriting();
        discard(to);
        throw CVLError::cancelled();
    }

    if (!isFailed && reader.status() != AssetReaderStatus::failed && writer->status() != AssetWriterStatus::failed) {
        collect(reader, built);
        if (const std::optional<MediaTime> end = last.get()) writer->endSession(*end);
        std::promise<void> finished;
        writer->finishWriting([&finished] { finished.set_value(); });
        finished.get_future().wait();
        if (writer->status() == AssetWriterStatus::completed) return;
        discard(to);
        throw CVLError::cannotWrite(exportfiles::mediaFailure(writer->error(), destination_));
    }

    std::string detail = exportfiles::mediaFailure(writer->error(), destination_);
    if (detail.empty()) detail = exportfiles::mediaFailure(reader.error(), destination_);
    if (detail.empty()) detail = exportfiles::mediaFailure(pumpError.get(), destination_);
    writer->cancelWriting();
    discard(to);
    throw CVLError::cannotWrite(detail);
}

}  // namespace cvl
