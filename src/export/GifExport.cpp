// The GIF side of an export: the composition's frames, drawn by the compositor, written one by one
// into an endlessly looping GIF (media/GifWriter.h does the colour reduction and the file).

#include "export/GifExport.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "export/ExportFiles.h"
#include "media/GifWriter.h"
#include "model/CVLError.h"

namespace cvl {

std::int64_t GifExport::frameRate(std::int64_t fps) { return std::clamp<std::int64_t>(fps, 1, maxFrameRate); }

double GifExport::frameDelay(std::int64_t fps) { return 1.0 / static_cast<double>(frameRate(fps)); }

std::size_t GifExport::frameCapacity(std::int64_t fps, double totalSeconds) {
    if (!(totalSeconds > 0.001)) totalSeconds = 0.001;  // NaN too
    const double frames = std::ceil(static_cast<double>(frameRate(fps)) * totalSeconds);
    // A bound far above any GIF the sixty-second limit lets through.
    return static_cast<std::size_t>(std::min(frames, 1e9)) + 1;
}

void GifExport::write(ExportControl& job, const BuiltComposition& built, std::int64_t fps,
                      const std::filesystem::path& to, const ExportProgress& progress) {
    ExportReader parts = ExportReader::make(built);
    AssetReader& reader = *parts.reader;
    AssetReaderVideoCompositionOutput& video = *parts.video;
    video.setFullChroma(true);
    // Shrinking each 2880x1800 source frame to GIF size costs about as much as decoding it: done
    // aside, the reader's thread goes on decoding meanwhile.
    video.setConvertingAside(true);

    const MediaTime duration = built.composition.duration();
    const double length = duration.isNumeric() ? duration.seconds() : 0.0;
    const double total = std::isfinite(length) ? std::max(length, 0.001) : 0.001;

    std::unique_ptr<GifWriter> writer;
    try {
        GifWriterSettings settings;
        settings.loopCount = 0;
        settings.capacity = GifExport::frameCapacity(fps, total);
        writer = std::make_unique<GifWriter>(to, settings);
    } catch (const MediaError& e) {
        throw CVLError::cannotWrite("The GIF file could not be made. " +
                                    exportfiles::mediaFailure(e, job.destination()));
    }
    // The writer makes the file as soon as it is created; every way out below that does not
    // finish it stops the reader (whose converting thread adds the frames), then closes and
    // removes the file.
    const auto discard = [&] {
        reader.cancelReading();
        writer.reset();
        exportfiles::discard(to);
    };

    // On the converting thread, one frame at a time in order; answering false stops the reader.
    const double delay = GifExport::frameDelay(fps);
    std::size_t added = 0;
    std::optional<MediaError> writeError;  // the file cannot be completed any more (a full disk, for one)
    video.setDelivery([&](SampleBuffer sample) {
        if (job.cancelled()) return false;
        if (const auto& image = sample.imageBuffer()) {
            try {
                if (writer->addFrame(*image, delay)) ++added;
            } catch (const MediaError& e) {
                writeError = e;
                return false;
            }
        }
        const MediaTime at = sample.presentationTime();
        if (progress && at.isNumeric()) progress(std::clamp(at.seconds() / total, 0.0, 0.99));
        return true;
    });

    if (!reader.startReading()) {
        const std::optional<MediaError> error = reader.error();
        discard();
        throw CVLError::cannotRead(exportfiles::mediaFailure(error, job.destination()));
    }

    // The video output hands out only its end: every frame was added before it. A failure or a
    // stop of the reader ends the wait early; discard() and the joins below wait for the
    // converting thread before the writer's state is read.
    while (video.copyNextSampleBuffer().isValid()) {}
    if (reader.status() != AssetReaderStatus::completed) reader.cancelReading();

    if (job.cancelled()) {
        discard();
        throw CVLError::cancelled();
    }
    if (writeError) {
        const MediaError error = *writeError;
        discard();
        throw CVLError::cannotWrite("The GIF could not be finished. " +
                                    exportfiles::mediaFailure(error, job.destination()));
    }
    if (reader.status() != AssetReaderStatus::failed && added > 0) {
        job.collect(reader, built);
        try {
            writer->finish();
        } catch (const MediaError& e) {
            discard();
            throw CVLError::cannotWrite("The GIF could not be finished. " +
                                        exportfiles::mediaFailure(e, job.destination()));
        }
        writer.reset();
        return;
    }
    const std::optional<MediaError> error = reader.error();
    discard();
    throw CVLError::cannotRead(error ? exportfiles::mediaFailure(error, job.destination()) : "No frames could be read.");
}

}  // namespace cvl
