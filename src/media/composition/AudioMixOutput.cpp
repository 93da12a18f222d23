// The audio mix output's work: every sound track of the output rendered on the composition's
// clock at 48 kHz (silence where a track has no segment, time-stretched sound where a segment plays
// faster or slower), summed and delivered as 16-bit PCM in buffers of a fixed length.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "media/composition/ReaderCore.h"
#include "media/composition/SourceDecoders.h"
#include "media/composition/TimeStretch.h"

namespace cvl::detail {

namespace {

constexpr int kRate = AudioSourceReader::kRate;
constexpr std::size_t kFeed = 4096;

std::int64_t toSample(const MediaTime& t) { return std::llround(t.seconds() * kRate); }

// One composition sound track on the output clock, rendered in increasing sample positions.
class AudioTrackRenderer {
public:
    // The stop token the decoders' reads watch; set before the first render.
    void setStop(std::stop_token stop) { stop_ = std::move(stop); }

    // Damaged packets met by this track's decoders so far.
    std::int64_t skipped() const {
        std::int64_t n = 0;
        for (const auto& [key, reader] : readers_) n += reader->damage().skipped;
        return n;
    }

    explicit AudioTrackRenderer(std::vector<CompositionTrackSegment> segments) : segments_(std::move(segments)) {
        for (const auto& s : segments_)
            bounds_.push_back({toSample(s.targetRange.start), toSample(s.targetRange.end())});
    }

    // Writes n stereo frames from output sample `position` on into `out`.
    void render(std::int64_t position, std::size_t n, float* out, std::stop_token& stop) {
        std::size_t done = 0;
        while (done < n) {
            if (stop.stop_requested()) return;
            const std::int64_t p = position + std::int64_t(done);
            while (cursor_ < bounds_.size() && bounds_[cursor_].second <= p) ++cursor_;
            if (cursor_ >= bounds_.size() || p < bounds_[cursor_].first) {
                const std::int64_t until =
                    cursor_ < bounds_.size() ? bounds_[cursor_].first : std::numeric_limits<std::int64_t>::max();
                const std::size_t m = std::size_t(std::min<std::int64_t>(until - p, std::int64_t(n - done)));
                std::fill_n(out + done * 2, m * 2, 0.0f);
                done += m;
                continue;
            }
            const std::size_t m =
                std::size_t(std::min<std::int64_t>(bounds_[cursor_].second - p, std::int64_t(n - done)));
            if (playing_ != cursor_ || nextPosition_ != p) enter(cursor_, p);
            produce(out + done * 2, m);
            nextPosition_ = p + std::int64_t(m);
            done += m;
        }
    }

    // Forgets where the last render ended, so the next may start anywhere (a seek).
    void rewind() {
        cursor_ = 0;
        playing_ = std::numeric_limits<std::size_t>::max();
        nextPosition_ = -1;
    }

private:
    // Prepares segment `index` for output from sample p on (its start, or a later sample when
    // reading starts inside it).
    void enter(std::size_t index, std::int64_t p) {
        const CompositionTrackSegment& segment = segments_[index];
        playing_ = index;
        const double rate = segment.sourceRange.duration.seconds() / segment.targetRange.duration.seconds();
        const double offset = double(p - bounds_[index].first) / kRate;
        reader_ = &readerFor(segment);
        reader_->seek(segment.sourceRange.start.seconds() + offset * rate);
        sourceLeft_ = std::max<std::int64_t>(0, toSample(segment.sourceRange.end()) - reader_->position());
        stretcher_.reset();
        if (std::fabs(rate - 1.0) > 1e-6) stretcher_ = std::make_unique<TimeStretcher>(rate);
    }

    void produce(float* out, std::size_t m) {
        std::size_t got = 0;
        if (!stretcher_) {
            const std::size_t want = std::size_t(std::min<std::int64_t>(sourceLeft_, std::int64_t(m)));
            got = reader_->read(out, want);
            sourceLeft_ = got < want ? 0 : sourceLeft_ - std::int64_t(got);
        } else {
            while (stretcher_->available() < m && !stretcher_->finished()) {
                if (sourceLeft_ <= 0) {
                    stretcher_->finish();
                    break;
                }
                const std::size_t want = std::size_t(std::min<std::int64_t>(sourceLeft_, std::int64_t(kFeed)));
                feed_.resize(want * 2);
                const std::size_t read = reader_->read(feed_.data(), want);
                sourceLeft_ = read < want ? 0 : sourceLeft_ - std::int64_t(read);
                if (read > 0) stretcher_->push(feed_.data(), read);
            }
            got = stretcher_->take(out, m);
        }
        // Short source sound or a stretch that came out a little short: silence keeps the clock.
        std::fill(out + got * 2, out + m * 2, 0.0f);
    }

    AudioSourceReader& readerFor(const CompositionTrackSegment& segment) {
        auto key = std::make_pair(segment.asset->path().string(), segment.sourceTrack.streamIndex);
        auto found = readers_.find(key);
        if (found == readers_.end()) {
            found = readers_.emplace(key, std::make_unique<AudioSourceReader>(key.first, key.second, stop_)).first;
        }
        return *found->second;
    }

    std::vector<CompositionTrackSegment> segments_;
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds_;  // output samples [start, end)
    std::size_t cursor_ = 0;
    std::map<std::pair<std::string, int>, std::unique_ptr<AudioSourceReader>> readers_;

    std::size_t playing_ = std::numeric_limits<std::size_t>::max();
    std::int64_t nextPosition_ = -1;
    AudioSourceReader* reader_ = nullptr;
    std::int64_t sourceLeft_ = 0;
    std::unique_ptr<TimeStretcher> stretcher_;
    std::vector<float> feed_;
    std::stop_token stop_;
};

class AudioWorker final : public OutputWorker {
public:
    AudioWorker(const Composition& composition, const std::vector<TrackID>& tracks, AudioFormat format,
                const TimeRange& range)
        : format_(format), range_(range) {
        for (TrackID id : tracks) {
            const CompositionTrack* track = composition.track(id);
            if (track != nullptr && track->mediaType() == MediaType::audio) renderers_.emplace_back(track->segments());
        }
    }

    void run(std::stop_token stop, BoundedQueue<SampleBuffer>& queue, Guarded<AssetReaderReport>& report) override {
        // The decoders go as soon as the work ends, not with the output; what they met in damaged
        // media is reported first. A reader that seeks in place keeps them.
        struct Release {
            AudioWorker& worker;
            Guarded<AssetReaderReport>& report;
            ~Release() {
                if (!worker.keep_) worker.release(report);
            }
        } release{*this, report};
        for (auto& renderer : renderers_) renderer.setStop(fileStop(stop));
        if (renderers_.empty()) return;
        const std::int64_t first = toSample(range_.start);
        const std::int64_t last = toSample(range_.end());
        const std::size_t block = AssetReaderAudioMixOutput::kFramesPerBuffer;
        std::vector<float> mix(block * 2);
        std::vector<float> one(block * 2);
        for (std::int64_t p = first; p < last;) {
            if (stop.stop_requested()) return;
            const std::size_t n = std::size_t(std::min<std::int64_t>(last - p, std::int64_t(block)));
            std::fill_n(mix.begin(), n * 2, 0.0f);
            for (auto& renderer : renderers_) {
                renderer.render(p, n, one.data(), stop);
                for (std::size_t i = 0; i < n * 2; ++i) mix[i] += one[i];
            }
            // A renderer stopped part-way leaves its block unfinished; it is never delivered.
            if (stop.stop_requested()) return;
            std::vector<std::uint8_t> bytes(n * 2 * sizeof(std::int16_t));
            auto* pcm = reinterpret_cast<std::int16_t*>(bytes.data());
            for (std::size_t i = 0; i < n * 2; ++i) {
                const float v = std::clamp(mix[i], -1.0f, 1.0f);
                pcm[i] = std::int16_t(std::lrintf(v * 32767.0f));
            }
            if (!queue.push(SampleBuffer::audio(format_, std::move(bytes), MediaTime(p, kRate)))) return;
            p += std::int64_t(n);
        }
    }

    void moveTo(const TimeRange& range) override {
        range_ = range;
        for (auto& renderer : renderers_) renderer.rewind();
    }

    void release(Guarded<AssetReaderReport>& report) override {
        std::int64_t skipped = 0;
        for (const auto& renderer : renderers_) skipped += renderer.skipped();
        report.lock()->skippedAudioPackets += skipped;
        renderers_.clear();
    }

private:
    AudioFormat format_;
    TimeRange range_;
    std::vector<AudioTrackRenderer> renderers_;
};

}  // namespace

std::shared_ptr<OutputWorker> makeAudioWorker(const Composition& composition, const std::vector<TrackID>& tracks,
                                              const AudioFormat& format, const TimeRange& range) {
    return std::make_shared<AudioWorker>(composition, tracks, format, range);
}

}  // namespace cvl::detail
