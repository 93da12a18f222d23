/*
 * Runs each output of a reader as a producer thread that fills a bounded queue, which
 * copyNextSampleBuffer drains on the consumer's side. The outputs share one core holding the
 * status, the count of outputs still to end, the stop source and the report. startReading builds
 * the queues before it starts the threads; a finished run closes its queue, and the last output
 * whose consumer meets that end turns the status to completed. In a seekable reader the threads
 * park between runs, and a seek takes them through interrupt, awaitIdle and resume.
 */
#include "media/composition/AssetReader.h"

#include <algorithm>
#include <cmath>

#include "base/Dispatch.h"
#include "media/composition/ReaderCore.h"

namespace cvl {

namespace {

// Frames or sound buffers an output may work ahead of its consumer.
constexpr std::size_t kVideoQueue = 3;
constexpr std::size_t kAudioQueue = 8;

// An empty list fits, which lets a sound output over no tracks be added; the video output refuses
// an empty list itself.
bool tracksFit(const Composition& composition, const std::vector<TrackID>& ids, MediaType type) {
    for (TrackID id : ids) {
        const CompositionTrack* track = composition.track(id);
        if (track == nullptr || track->mediaType() != type) return false;
    }
    return true;
}

}  // namespace

namespace detail {

// In a 10 s composition, 8 s for 5 s becomes 8 to 10, and -2 s for 5 s becomes 0 to 3. A start
// past the end is kept and gives an empty range: 12 s for 5 s becomes 12 to 12.
TimeRange clampToComposition(const TimeRange& range, const MediaTime& duration) {
    const MediaTime start = max(range.start, MediaTime::zero());
    MediaTime end = range.duration.isFinite() ? range.end() : MediaTime::positiveInfinity();
    end = min(end, duration);
    if (end < start) end = start;
    return TimeRange::fromStartEnd(start, end);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Outputs

AssetReaderOutput::~AssetReaderOutput() { stop(); }

// Needs queue_ set beforehand. The worker is made on the caller's thread, so what makeWorker
// throws reaches startReading before this output has a thread.
void AssetReaderOutput::start(std::shared_ptr<detail::ReaderCore> core, const Composition& composition,
                              const TimeRange& range, bool seekable) {
    core_ = std::move(core);
    control_ = std::make_shared<Control>();
    std::shared_ptr<detail::OutputWorker> worker = makeWorker(composition, range);
    if (seekable) worker->keepBetweenRuns(core_->stop.get_token());
    // The thread works on its own shared copies and does not touch the output object.
    auto core2 = core_;
    auto queue = queue_;
    auto control = control_;
    const ThreadName name =
        mediaType() == MediaType::video ? ThreadName("cvl.read.video") : ThreadName("cvl.read.audio");
    thread_ = namedThread(name, [core2, worker, queue, control, seekable] {
        const std::stop_token readerStop = core2->stop.get_token();
        for (;;) {
            std::stop_source run;
            {
                // resume replaces control->run, so it is copied under the lock. Copies of a stop
                // source share one state, so a stop that interrupt requests later still reaches
                // this run.
                std::lock_guard lock(control->mutex);
                run = control->run;
            }
            {
                // Cancelling or failing the reader also ends the run.
                std::stop_callback link(readerStop, [run]() mutable { run.request_stop(); });
                // An exception leaving the thread function would end the process, so each kind
                // becomes a failure of the reader. A MediaError passes on unchanged, keeping its
                // own details.
                try {
                    worker->run(run.get_token(), *queue, core2->report);
                } catch (const MediaError& error) {
                    core2->fail(error);
                } catch (const std::exception& error) {
                    core2->fail(MediaError(MediaError::Kind::cannotDecode, error.what()));
                } catch (...) {
                    core2->fail(MediaError(MediaError::Kind::cannotDecode, "reading the composition failed"));
                }
            }
            // Always the end of the stream, so a consumer never waits for a sample that cannot come.
            queue->close();
            if (!seekable) break;
            // idle changes under the lock that awaitIdle waits with, so the wake-up cannot be
            // missed.
            std::unique_lock lock(control->mutex);
            control->idle = true;
            control->changed.notify_all();
            // The wait answers false only when the reader was stopped and no range is pending.
            // With both a stop and a range, the loop runs once more, the link stops that run at
            // once, and the next wait leaves.
            if (!control->changed.wait(lock, readerStop, [&] { return control->next.has_value(); })) break;
            worker->moveTo(*control->next);
            control->next.reset();
            control->idle = false;
        }
        if (seekable) {
            try {
                worker->release(core2->report);
            } catch (...) {
                // Letting go never fails the reader.
            }
        }
    });
}

// The queue is cancelled before the join so that a producer waiting on it can finish. The stop
// source belongs to the shared core, so stopping one output ends the runs of all outputs of its
// reader. A second call finds nothing to join.
void AssetReaderOutput::stop() {
    if (core_) core_->stop.request_stop();
    if (queue_) queue_->cancel();
    if (thread_.joinable()) thread_.join();
}

void AssetReaderOutput::interrupt() {
    if (!control_ || !queue_) return;
    // Both marks are set before the queue is cancelled, so a consumer woken by the cancel finds
    // them and does not take the empty queue for the end.
    ++seeks_;
    interrupted_ = true;
    {
        std::lock_guard lock(control_->mutex);
        control_->run.request_stop();
    }
    queue_->cancel();
}

// Call only after interrupt, else this lasts until the run ends by itself. It also returns when
// the reader is stopped, so the caller must check the status again.
void AssetReaderOutput::awaitIdle() {
    std::unique_lock lock(control_->mutex);
    // A producer whose reader was cancelled meanwhile ends instead of going idle.
    control_->changed.wait(lock, core_->stop.get_token(), [&] { return control_->idle; });
}

void AssetReaderOutput::resume(const TimeRange& range) {
    interrupted_ = false;
    queue_->reopen();
    {
        std::lock_guard end(endMutex_);
        ended_ = false;
    }
    std::lock_guard lock(control_->mutex);
    // A requested stop cannot be withdrawn, so the new run needs a new source.
    control_->run = std::stop_source();
    control_->next = range;
    // Cleared here as well as by the producer, so an awaitIdle that follows before the producer
    // has woken does not take the old idle for the new run's.
    control_->idle = false;
    control_->changed.notify_all();
}

SampleBuffer AssetReaderOutput::copyNextSampleBuffer() {
    if (!core_ || !queue_) return {};
    // Read before the wait: a seek that both starts and finishes during it has cleared
    // interrupted_ again, and only the changed count shows it.
    const std::uint64_t seeks = seeks_.load();
    if (auto sample = queue_->pop()) return std::move(*sample);
    // A seek interrupted the wait: not the end of anything.
    if (seeks != seeks_.load() || interrupted_.load()) return {};
    std::lock_guard lock(endMutex_);
    // Each output counts down once per run, however often its consumer asks again. With two
    // outputs the count goes from 2 to 1 at the first end and to 0 at the second, which completes
    // the reading. A failed or cancelled status is left as it is.
    if (!ended_) {
        ended_ = true;
        auto state = core_->state.lock();
        if (state->status == AssetReaderStatus::reading && --state->outputsLeft == 0) {
            state->status = AssetReaderStatus::completed;
        }
    }
    return {};
}

bool AssetReaderOutput::hasEnded() const {
    std::lock_guard lock(endMutex_);
    return ended_;
}

AssetReaderVideoCompositionOutput::AssetReaderVideoCompositionOutput(std::vector<TrackID> videoTracks,
                                                                     VideoComposition videoComposition)
    : videoTracks_(std::move(videoTracks)),
      videoComposition_(std::move(videoComposition)),
      live_(std::make_shared<Live>(std::make_shared<const VideoComposition>(videoComposition_))) {}

// Swaps in a new immutable composition, so a pointer the worker took earlier still shows the old
// one whole.
void AssetReaderVideoCompositionOutput::setVideoComposition(const VideoComposition& videoComposition) {
    *live_->lock() = std::make_shared<const VideoComposition>(videoComposition);
}

std::shared_ptr<detail::OutputWorker> AssetReaderVideoCompositionOutput::makeWorker(const Composition& composition,
                                                                                    const TimeRange& range) const {
    return detail::makeVideoWorker(composition, videoTracks_, optionalTracks_, live_, range, decoding_);
}

bool AssetReaderVideoCompositionOutput::fits(const Composition& composition) const {
    const auto& vc = videoComposition_;
    // The size is judged as rounded: a width of 0.4 becomes 0 and is refused, 0.5 becomes 1 and
    // fits.
    const bool sized = std::lround(vc.renderSize.width) > 0 && std::lround(vc.renderSize.height) > 0 &&
                       std::lround(vc.renderSize.width) <= 16384 && std::lround(vc.renderSize.height) <= 16384;
    const bool timed = vc.frameDuration.isFinite() && vc.frameDuration > MediaTime::zero();
    const bool instructed =
        std::all_of(vc.instructions.begin(), vc.instructions.end(), [](const auto& i) { return i != nullptr; });
    return !videoTracks_.empty() && sized && timed && instructed && vc.customVideoCompositor &&
           tracksFit(composition, videoTracks_, MediaType::video);
}

AssetReaderAudioMixOutput::AssetReaderAudioMixOutput(std::vector<TrackID> audioTracks, AudioFormat format)
    : audioTracks_(std::move(audioTracks)), format_(format) {}

std::shared_ptr<detail::OutputWorker> AssetReaderAudioMixOutput::makeWorker(const Composition& composition,
                                                                            const TimeRange& range) const {
    return detail::makeAudioWorker(composition, audioTracks_, format_, range);
}

bool AssetReaderAudioMixOutput::fits(const Composition& composition) const {
    const AudioFormat supported{48000, 2, SampleFormat::s16};
    return format_ == supported && tracksFit(composition, audioTracks_, MediaType::audio);
}

// ---------------------------------------------------------------------------------------------
// Reader

AssetReader::AssetReader(const Composition& composition)
    : composition_(composition),
      timeRange_(MediaTime::zero(), MediaTime::positiveInfinity()),
      core_(std::make_shared<detail::ReaderCore>()) {}

AssetReader::~AssetReader() { cancelReading(); }

void AssetReader::setTimeRange(const TimeRange& range) {
    if (status() != AssetReaderStatus::unknown)
        throw MediaError(MediaError::Kind::misuse, "the time range cannot change once reading has started");
    const bool openEnded = range.duration.isPositiveInfinity();
    // An endless duration passes only with a finite start: 5 s onwards is accepted, a start at
    // minus infinity is not.
    if (!range.start.isFinite() || !(range.isValid() || openEnded) || (!openEnded && !range.duration.isFinite())) {
        throw MediaError(MediaError::Kind::misuse, "cannot read the time range " + range.description());
    }
    timeRange_ = range;
}

bool AssetReader::canAddOutput(const AssetReaderOutput& output) const {
    if (status() != AssetReaderStatus::unknown || output.added_) return false;
    return output.fits(composition_);
}

void AssetReader::addOutput(std::shared_ptr<AssetReaderOutput> output) {
    if (!output || !canAddOutput(*output)) throw MediaError(MediaError::Kind::misuse, "the output cannot be added to this reader");
    // Nothing clears this mark, so an output serves one reader for its whole life.
    output->added_ = true;
    outputs_.push_back(std::move(output));
}

bool AssetReader::startReading() {
    {
        auto state = core_->state.lock();
        if (state->status != AssetReaderStatus::unknown) {
            if (state->status == AssetReaderStatus::reading) return true;
            return false;
        }
        if (outputs_.empty()) {
            state->status = AssetReaderStatus::failed;
            state->error = MediaError(MediaError::Kind::misuse, "the reader has no outputs to read into");
            return false;
        }
        // Status and count are set before any thread exists, so no output can reach its end
        // against an unset count.
        state->status = AssetReaderStatus::reading;
        state->outputsLeft = int(outputs_.size());
    }
    const TimeRange range = detail::clampToComposition(timeRange_, composition_.duration());
    for (auto& output : outputs_) {
        const std::size_t depth = output->workAhead_ != 0                    ? output->workAhead_
                                  : output->mediaType() == MediaType::video ? kVideoQueue
                                                                            : kAudioQueue;
        output->queue_ = std::make_shared<BoundedQueue<SampleBuffer>>(depth);
        core_->queues.push_back(output->queue_);
    }
    try {
        for (auto& output : outputs_) output->start(core_, composition_, range, seekable_);
    } catch (const MediaError& error) {
        core_->fail(error);
        // When a later output fails to start, earlier ones are already running and must be joined.
        // Outputs not yet started have no core or thread, so only their queues are cancelled.
        for (auto& output : outputs_) output->stop();
        return false;
    }
    return true;
}

void AssetReader::cancelReading() {
    {
        auto state = core_->state.lock();
        // A reader that never started becomes cancelled too, and startReading then answers false.
        // The status changes before the stop is requested, so a producer ending because of it
        // finds the reader already cancelled.
        if (state->status == AssetReaderStatus::reading || state->status == AssetReaderStatus::unknown) {
            state->status = AssetReaderStatus::cancelled;
        }
    }
    core_->stop.request_stop();
    for (auto& output : outputs_) output->stop();
}

void AssetReader::setSeekable(bool seekable) {
    if (status() != AssetReaderStatus::unknown)
        throw MediaError(MediaError::Kind::misuse, "a reader becomes seekable only before it starts reading");
    seekable_ = seekable;
}

bool AssetReader::seek(const MediaTime& start) {
    if (!start.isFinite()) return false;
    // The end of the time range is kept: with a range of 2 to 10 s, seeking to 4 reads 4 to 10,
    // and seeking to 12 reads an empty range at 12.
    const MediaTime end = timeRange_.duration.isFinite() ? timeRange_.end() : MediaTime::positiveInfinity();
    if (!end.isFinite()) return seek(TimeRange(start, MediaTime::positiveInfinity()));
    return seek(TimeRange::fromStartEnd(start, max(end, start)));
}

void AssetReader::interrupt() {
    for (auto& output : outputs_) output->interrupt();
}

bool AssetReader::seek(const TimeRange& wanted) {
    if (!seekable_ || !wanted.start.isFinite()) return false;
    {
        auto state = core_->state.lock();
        // A completed reader can still seek because its producers park after a run instead of
        // ending.
        if (state->status != AssetReaderStatus::reading && state->status != AssetReaderStatus::completed) return false;
    }
    const TimeRange range = detail::clampToComposition(wanted, composition_.duration());
    // Every producer is stopped before any resumes, so no output runs ahead on the old range.
    for (auto& output : outputs_) output->interrupt();
    for (auto& output : outputs_) output->awaitIdle();
    {
        auto state = core_->state.lock();
        // A failure or a cancel that came meanwhile wins.
        if (state->status != AssetReaderStatus::reading && state->status != AssetReaderStatus::completed) return false;
        state->status = AssetReaderStatus::reading;
        // Every output will end again in the new run, so the count returns to full, from 0 after a
        // completed read or from 1 when one of two had ended. This precedes the resumes, so a very
        // short run cannot end against the old count.
        state->outputsLeft = int(outputs_.size());
    }
    for (auto& output : outputs_) output->resume(range);
    ++seekCount_;
    return true;
}

AssetReaderStatus AssetReader::status() const { return core_->state.get().status; }

std::optional<MediaError> AssetReader::error() const { return core_->state.get().error; }

AssetReaderReport AssetReader::report() const { return core_->report.get(); }

}  // namespace cvl
