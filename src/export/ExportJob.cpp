#include "export/ExportJob.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "media/AssetWriter.h"
#include "media/Dispatch.h"

namespace cvl {

namespace {

void removeFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

void report(const ExportJob::Progress& progress, double value) {
    if (progress) progress(value);
}

std::string describe(const std::optional<MediaError>& error) { return error ? error->what() : std::string(); }

}  // namespace

bool ExportJob::cancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

void ExportJob::cancel() {
    std::lock_guard lock(lock_);
    cancelled_ = true;
}

std::int64_t ExportJob::averageBitRate(int width, int height, std::int64_t fps, ExportOptions::Codec codec) {
    const double c = codec == ExportOptions::Codec::hevc ? 0.07 : 0.11;
    const double rate = std::min(double(width) * double(height) * double(fps) * c, 120'000'000.0);
    return static_cast<std::int64_t>(rate);
}

void ExportJob::run(const Project& project, const std::filesystem::path& folder, const ExportOptions& options,
                    const std::filesystem::path& to, const Progress& progress) {
    const bool isGif = options.format == ExportOptions::Format::gif;
    const Layout::Size size = isGif ? Layout::gifSize(project.edit.aspect, options.gifLongSide)
                                    : Layout::outputSize(project.edit.aspect, rawValue(options.resolution));
    const std::int64_t fps = isGif ? options.gifFPS : options.fps;
    const bool includeAudio = !isGif && project.edit.includeAudio;

    BuiltComposition built = CompositionBuilder::build(project, folder, size, fps, includeAudio).get();

    if (isGif) {
        if (built.timeline.outputDuration() > gifLimitSeconds)
            throw CVLError::tooLong(
                "GIFs are limited to 60 seconds. Trim, cut or speed up parts, or export an MP4 "
                "instead.");
    }

    removeFile(to);

    if (isGif) {
        gif(built, size, fps, to, progress);
    } else {
        mp4(built, size, options, to, progress);
    }
}

ExportJob::Reader ExportJob::reader(const BuiltComposition& built) {
    Reader parts;
    try {
        parts.reader = std::make_unique<AssetReader>(built.composition);
    } catch (const std::exception& e) {
        throw CVLError::cannotRead(e.what());
    }

    std::vector<TrackID> videoTracks;
    for (const CompositionTrack* track : built.composition.tracks(MediaType::video))
        videoTracks.push_back(track->trackID());
    parts.video = std::make_shared<AssetReaderVideoCompositionOutput>(videoTracks, built.videoComposition);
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

    std::unique_ptr<AssetWriter> writer;
    try {
        writer = std::make_unique<AssetWriter>(to, FileType::mpeg4);
    } catch (const std::exception& e) {
        throw CVLError::cannotWrite(e.what());
    }
    writer->setShouldOptimizeForNetworkUse(true);

    // The frame rate the video composition delivers: a rate below 1 or above 120 would otherwise
    // give the encoder a negative bit rate or a key-frame interval the frames never reach.
    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    const MediaTime frameDuration = built.videoComposition.frameDuration;
    const std::int64_t f = frameDuration.timescale();

    VideoSettings videoSettings;
    videoSettings.codec = options.codec == ExportOptions::Codec::hevc ? VideoCodec::hevc : VideoCodec::h264;
    videoSettings.width = w;
    videoSettings.height = h;
    videoSettings.averageBitRate = averageBitRate(w, h, f, options.codec);
    videoSettings.expectedFrameRate = static_cast<int>(f);
    videoSettings.maxKeyFrameInterval = static_cast<int>(2 * f);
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

    if (!reader.startReading()) throw CVLError::cannotRead(describe(reader.error()));
    if (!writer->startWriting()) {
        reader.cancelReading();
        removeFile(to);
        throw CVLError::cannotWrite(describe(writer->error()));
    }
    writer->startSession(MediaTime::zero());
    const double total = std::max(built.composition.duration().seconds(), 0.001);

    Guarded<bool> failed(false);
    Guarded<std::optional<MediaTime>> last;
    Guarded<std::string> pumpError;         // what a pump threw, the last resort for a message
    std::latch group(parts.audio ? 2 : 1);  // an audio input only ever comes with an audio output

    // Each pump keeps its queue until its stream is done: a non-real-time input makes append()
    // wait while the encoder is busy, so no pump ever waits for a call-back that a failed writer
    // would never make.
    auto pump = [&](AssetReaderOutput& output, AssetWriterInput& input, bool video) {
        try {
            for (;;) {
                if (cancelled() || failed.get() || reader.status() == AssetReaderStatus::failed) break;
                const SampleBuffer sample = output.copyNextSampleBuffer();
                if (!sample.isValid()) break;
                if (!input.append(sample)) {
                    *failed.lock() = true;
                    break;
                }
                if (video) {
                    const MediaTime pts = sample.presentationTime();
                    const MediaTime duration = sample.duration();
                    const bool usable = duration.isNumeric() && duration > MediaTime::zero();
                    *last.lock() = pts + (usable ? duration : frameDuration);
                    report(progress, std::min(pts.seconds() / total, 1.0));
                }
            }
        } catch (const std::exception& e) {
            *pumpError.lock() = e.what();
            *failed.lock() = true;
        }
        input.markAsFinished();
        group.count_down();
    };

    {
        SerialQueue videoQueue("cvl.export.video");
        SerialQueue audioQueue("cvl.export.audio");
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
        removeFile(to);
        throw CVLError::cancelled();
    }

    if (!isFailed && reader.status() != AssetReaderStatus::failed && writer->status() != AssetWriterStatus::failed) {
        if (const std::optional<MediaTime> end = last.get()) writer->endSession(*end);
        std::promise<void> finished;
        writer->finishWriting([&finished] { finished.set_value(); });
        finished.get_future().wait();
        if (writer->status() == AssetWriterStatus::completed) {
            report(progress, 1.0);
            return;
        }
        removeFile(to);
        throw CVLError::cannotWrite(describe(writer->error()));
    }

    std::string detail = describe(writer->error());
    if (detail.empty()) detail = describe(reader.error());
    if (detail.empty()) detail = pumpError.get();
    writer->cancelWriting();
    removeFile(to);
    throw CVLError::cannotWrite(detail);
}

}  // namespace cvl
