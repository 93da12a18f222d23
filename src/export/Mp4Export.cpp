// The MP4 side of an export. The video's frames are appended by the reader's converting thread
// the moment they are drawn: append() waits while the encoder's queue is full, which holds the
// reader back, and the reader decodes the next frame meanwhile. No thread of its own carries a
// frame from the reader to the encoder.

#include "export/Mp4Export.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <latch>
#include <optional>
#include <string>

#include "base/Cpus.h"
#include "base/Dispatch.h"
#include "export/ExportFiles.h"
#include "export/ExportJob.h"
#include "media/AssetWriter.h"
#include "model/CVLError.h"

namespace cvl {

using exportfiles::discard;

void Mp4Export::write(ExportControl& job, const BuiltComposition& built, VideoCodec codec,
                      const std::filesystem::path& to, const ExportProgress& progress, const std::string& preset) {
    ExportReader parts = ExportReader::make(built);
    AssetReader& reader = *parts.reader;
    // Two frame threads decode a 2880x1800 recording several times faster than an export uses its
    // frames; each more holds pictures of its own (about 15 MB apiece at that size) and buys no speed.
    // With fewer than four processors the encoder keeps them all busy, so a second frame thread
    // decodes nothing sooner and only holds its pictures: one thread decodes there.
    parts.video->setDecoderThreads(usableCpus() >= 4 ? 2 : 1);
    parts.video->setConvertingAside(true);
    // The compositor's bands come out in the encoder's own format: no full-size BGRA frame is
    // made, and none is converted again on the way in.
    parts.video->setPixelFormat(PixelFormat::yuv420);

    std::unique_ptr<AssetWriter> writer;
    try {
        writer = std::make_unique<AssetWriter>(to, FileType::mpeg4);
    } catch (const MediaError& e) {
        throw CVLError::cannotWrite(exportfiles::mediaFailure(e, job.destination()));
    } catch (const std::exception& e) {
        throw CVLError::cannotWrite(
            exportfiles::mediaFailure(MediaError(MediaError::Kind::cannotWrite, e.what()), job.destination()));
    }
    writer->setShouldOptimizeForNetworkUse(true);

    // The frame rate the video composition delivers: a rate below 1 or above 120 would otherwise
    // give the encoder a negative bit rate or a key-frame interval the frames never reach.
    const int w = static_cast<int>(std::lround(built.videoComposition.renderSize.width));
    const int h = static_cast<int>(std::lround(built.videoComposition.renderSize.height));
    const MediaTime frameDuration = built.videoComposition.frameDuration;
    const std::int64_t f = frameDuration.timescale();

    VideoSettings videoSettings;
    videoSettings.codec = codec;
    videoSettings.width = w;
    videoSettings.height = h;
    videoSettings.averageBitRate = ExportJob::averageBitRate(w, h, f, codec);
    videoSettings.expectedFrameRate = static_cast<int>(f);
    videoSettings.maxKeyFrameInterval = static_cast<int>(2 * f);
    videoSettings.expectedDuration = built.timeline.outputDuration();
    videoSettings.preset = preset;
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

    const double total = std::max(built.composition.duration().seconds(), 0.001);
    Guarded<bool> failed(false);
    Guarded<std::optional<MediaTime>> last;
    Guarded<std::optional<MediaError>> appendError;  // what an append threw, the last resort for a message
    // An append that threw stops both streams.
    auto appendThrew = [&](MediaError error) {
        *appendError.lock() = std::move(error);
        *failed.lock() = true;
    };

    // On the converting thread, one frame at a time in order. A non-real-time input makes append()
    // wait while the encoder is busy; answering false stops the reader.
    parts.video->setDelivery([&](SampleBuffer sample) {
        if (job.cancelled() || failed.get()) return false;
        const MediaTime pts = sample.presentationTime();
        const MediaTime duration = sample.duration();
        try {
            // Handed over: the picture is free as soon as the encoder is done with it.
            if (!videoInput->append(std::move(sample))) {
                *failed.lock() = true;
                return false;
            }
        } catch (const MediaError& e) {
            appendThrew(e);
            return false;
        } catch (const std::exception& e) {
            appendThrew(MediaError(MediaError::Kind::cannotEncode, e.what()));
            return false;
        }
        const bool usable = duration.isNumeric() && duration > MediaTime::zero();
        *last.lock() = pts + (usable ? duration : frameDuration);
        if (progress) progress(std::min(pts.seconds() / total, 1.0));
        return true;
    });

    if (!reader.startReading())
        throw CVLError::cannotRead(exportfiles::mediaFailure(reader.error(), job.destination()));
    if (!writer->startWriting()) {
        reader.cancelReading();
        discard(to);
        throw CVLError::cannotWrite(exportfiles::mediaFailure(writer->error(), job.destination()));
    }
    writer->startSession(MediaTime::zero());

    {
        // The sound is pulled on a queue of its own and appended as it comes.
        std::latch soundDone(parts.audio ? 1 : 0);
        SerialQueue audioQueue("cvl.export.audio", "cvl.export.aud");
        if (parts.audio) {
            audioQueue.post([&] {
                try {
                    for (;;) {
                        if (job.cancelled() || failed.get() || reader.status() == AssetReaderStatus::failed) break;
                        SampleBuffer sample = parts.audio->copyNextSampleBuffer();
                        if (!sample.isValid()) break;
                        // Without an input the sound output is only drained.
                        if (audioInput && !audioInput->append(std::move(sample))) {
                            *failed.lock() = true;
                            break;
                        }
                    }
                } catch (const MediaError& e) {
                    appendThrew(e);
                } catch (const std::exception& e) {
                    appendThrew(MediaError(MediaError::Kind::cannotEncode, e.what()));
                }
                if (audioInput) audioInput->markAsFinished();
                soundDone.count_down();
            });
        }

        // The video output hands out only its end: every frame went to the encoder before it.
        while (parts.video->copyNextSampleBuffer().isValid()) {}
        // A failure or a stop of the reader ends that wait at once, while the converting thread
        // may still be appending: it is stopped and waited for, so nothing is appended after the
        // input is marked finished.
        if (reader.status() != AssetReaderStatus::reading && reader.status() != AssetReaderStatus::completed)
            reader.cancelReading();
        videoInput->markAsFinished();
        soundDone.wait();
    }

    // The finish step.
    const bool isCancelled = job.cancelled();
    const bool isFailed = failed.get();
    if (reader.status() == AssetReaderStatus::reading && (isCancelled || isFailed)) reader.cancelReading();

    if (isCancelled) {
        writer->cancelWriting();
        discard(to);
        throw CVLError::cancelled();
    }

    if (!isFailed && reader.status() != AssetReaderStatus::failed && writer->status() != AssetWriterStatus::failed) {
        job.collect(reader, built);
        if (const std::optional<MediaTime> end = last.get()) writer->endSession(*end);
        std::promise<void> finished;
        writer->finishWriting([&finished] { finished.set_value(); });
        finished.get_future().wait();
        if (writer->status() == AssetWriterStatus::completed) return;
        discard(to);
        throw CVLError::cannotWrite(exportfiles::mediaFailure(writer->error(), job.destination()));
    }

    std::string detail = exportfiles::mediaFailure(writer->error(), job.destination());
    if (detail.empty()) detail = exportfiles::mediaFailure(reader.error(), job.destination());
    if (detail.empty()) detail = exportfiles::mediaFailure(appendError.get(), job.destination());
    writer->cancelWriting();
    discard(to);
    throw CVLError::cannotWrite(detail);
}

}  // namespace cvl
