#pragma once
// What an asset reader shares with its outputs' threads: the status and error, and the one stop
// signal that cancelling or any output's failure raises for all of them.

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/Dispatch.h"
#include "base/MediaError.h"
#include "media/SampleBuffer.h"
#include "media/composition/AssetReader.h"

namespace cvl::detail {

struct ReaderState {
    AssetReaderStatus status = AssetReaderStatus::unknown;
    std::optional<MediaError> error;
    int outputsLeft = 0;  // outputs whose consumer has not yet seen their end
};

struct ReaderCore {
    Guarded<ReaderState> state;
    Guarded<AssetReaderReport> report;
    std::stop_source stop;
    // Every output's queue; fixed before the first thread starts.
    std::vector<std::shared_ptr<BoundedQueue<SampleBuffer>>> queues;

    // The first failure while reading wins; every output stops and drops what it has queued, so
    // consumers see the end at once.
    void fail(const MediaError& error) {
        {
            auto s = state.lock();
            if (s->status != AssetReaderStatus::reading) return;
            s->status = AssetReaderStatus::failed;
            s->error = error;
        }
        stop.request_stop();
        for (auto& q : queues) q->cancel();
    }
};

// The work of one output. run() produces the output's samples into the queue, in order, until its
// range is done (it then returns normally), the stop token fires (it returns early) or something
// fails (it throws MediaError). Runs on the output's thread only.
class OutputWorker {
public:
    virtual ~OutputWorker() = default;
    // `report` collects what the work met in damaged or short media.
    virtual void run(std::stop_token stop, BoundedQueue<SampleBuffer>& queue, Guarded<AssetReaderReport>& report) = 0;

    // For a reader that seeks in place: run() then keeps its decoders, files and compositor
    // between runs, moveTo() sets the range of the next run (called on the output's thread between
    // two runs), and release() reports and lets them go when the output's thread ends.
    // `readerStop` is the reader's own stop (a cancel), which the kept files watch: a run's stop
    // only ends that run, and files opened under it would stay interrupted after it.
    void keepBetweenRuns(std::stop_token readerStop) {
        keep_ = true;
        readerStop_ = std::move(readerStop);
    }
    virtual void moveTo(const TimeRange& range) = 0;
    virtual void release(Guarded<AssetReaderReport>& report) = 0;

protected:
    // The stop token the files of a run watch.
    std::stop_token fileStop(const std::stop_token& runStop) const { return keep_ ? readerStop_ : runStop; }

    bool keep_ = false;
    std::stop_token readerStop_;
};

// The video composition output's and the audio mix output's work (VideoCompositionOutput.cpp,
// AudioMixOutput.cpp).
std::shared_ptr<OutputWorker> makeVideoWorker(const Composition& composition, const std::vector<TrackID>& tracks,
                                              const std::vector<TrackID>& optionalTracks,
                                              std::shared_ptr<AssetReaderVideoCompositionOutput::Live> videoComposition,
                                              const TimeRange& range,
                                              const AssetReaderVideoCompositionOutput::Decoding& decoding);
std::shared_ptr<OutputWorker> makeAudioWorker(const Composition& composition, const std::vector<TrackID>& tracks,
                                              const AudioFormat& format, const TimeRange& range);

// The part of `range` that lies inside [0, duration): where a reader's outputs stop.
TimeRange clampToComposition(const TimeRange& range, const MediaTime& duration);

}  // namespace cvl::detail
