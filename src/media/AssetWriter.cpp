#include "media/AssetWriter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "media/AvTime.h"
#include "base/Dispatch.h"
#include "media/Ffmpeg.h"
#include "media/writer/AudioEncoder.h"
#include "media/writer/Muxer.h"
#include "media/writer/SessionTiming.h"
#include "media/writer/VideoEncoder.h"

namespace cvl {

namespace {

// Queue depths. A real-time video queue of 16 frames rides out a quarter second of encoder stall at
// 60 fps before frames are dropped, but holds no more than about 160 MB of pictures (4 frames at
// 4K); other inputs only need enough to keep the encoder busy: an offline video input keeps one
// frame waiting while the encoder takes the one before and the producer converts the next. Its
// frames are converted to the encoder's 4:2:0 by the producer before they queue (3 MB at 1080p
// instead of 8 for BGRA), which also takes the conversion off the encoder's thread; a real-time
// producer must never wait for that, so its pictures queue as they come. Real-time sound comes in
// 10 ms chunks, but a sound server rendering an output nobody plays to delivers its first block
// seconds late, everything since the capture began at once; the queue holds ten seconds of it
// (about 4 MB of stereo float), so only an encoder that has fallen behind for good loses sound.
constexpr std::size_t kRealTimeVideoQueue = 16;
constexpr std::size_t kRealTimeVideoQueueBytes = std::size_t(160) << 20;
constexpr std::size_t kRealTimeAudioQueue = 1024;
constexpr std::size_t kOfflineVideoQueue = 1;
constexpr std::size_t kOfflineAudioQueue = 64;

}  // namespace

const char* videoEncoderPreset(VideoCodec codec, bool realTime) {
    // x264's "superfast" still uses CABAC and 8×8 transforms (so the stream stays High profile)
    // at about half the cost of "veryfast"; x265 is slower, so even its offline preset leans fast.
    // Offline H.264 at an export's bit rate: "faster" keeps the picture of "medium" (within 0.2 dB
    // Y-PSNR on screen content, small scrolling text included) at about 70% of its processor time;
    // "veryfast" costs half but loses about 1 dB on small text (bench_encoder_quality).
    if (codec == VideoCodec::h264) return realTime ? "superfast" : "faster";
    return realTime ? "ultrafast" : "faster";
}

// What waits for an encoder: a sample as it came, or (offline video) a frame already converted,
// whose picture went back to its producer.
struct Queued {
    SampleBuffer sample;
    MediaTime time;
    MediaTime duration;
    AvFramePtr picture;
};

// ---------------------------------------------------------------------------------------------
// State shared by the writer, its inputs' encoder threads and the finishing thread.

struct WriterShared {
    std::filesystem::path path;
    FileType fileType = FileType::quickTimeMovie;
    MediaTime fragmentInterval;
    bool optimizeForNetwork = false;

    struct State {
        AssetWriterStatus status = AssetWriterStatus::unknown;
        std::optional<MediaError> error;
        MediaTime sessionStart;
        MediaTime sessionEnd;
        bool finishing = false;  // finishWriting called: encoders may flush
        bool stopping = false;   // cancelled or failed: encoders stop at once
    };
    mutable std::mutex mutex;
    std::condition_variable changed;
    State state;

    std::unique_ptr<Muxer> muxer;
    // The finishing thread, owned here: it is joined by whoever drops the last reference, or, when
    // that is the finishing thread itself (a completion that lets the writer go), by the joiner.
    std::jthread finisher;
    std::vector<std::jthread> answers;  // finishWriting calls with nothing to finish, answered apart

    std::vector<std::shared_ptr<AssetWriterInput>> inputs;

    ~WriterShared() {
        stopInputs();
        if (finisher.joinable() && finisher.get_id() == std::this_thread::get_id()) joinElsewhere(std::move(finisher));
    }

    State snapshot() const {
        std::lock_guard lock(mutex);
        return state;
    }
    bool isWriting() const {
        std::lock_guard lock(mutex);
        return state.status == AssetWriterStatus::writing;
    }

    void fail(const MediaError& error);
    void writePacket(AVPacket* pkt);
    void stopInputs();  // cancel every queue and join every encoder thread
    void joinInputs();  // wait for every encoder thread to end by itself
    void closeFile(bool writeTrailer);
};

// ---------------------------------------------------------------------------------------------

struct AssetWriterInput::Impl {
    VideoSettings video;
    AudioSettings audio;

    // The encoder made by canAdd/add for the current real-time setting, kept until writing.
    mutable std::variant<std::monostate, VideoEncoder, AudioEncoder> encoder;
    mutable bool encRealTime = false;
    AVCodecContext& context() const {
        return std::visit(
            [](auto& e) -> AVCodecContext& {
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>)
                    throw MediaError(MediaError::Kind::misuse, "the input has no encoder");
                else
                    return e.context();
            },
            encoder);
    }
    mutable std::string openError;

    std::weak_ptr<WriterShared> writerWeak;
    // Set by startWriting: `attached` for producers asking whether writing began, `writer` for the
    // encoder thread (started after it is set).
    std::atomic<bool> attached{false};
    WriterShared* writer = nullptr;
    AVStream* stream = nullptr;
    std::unique_ptr<BoundedQueue<Queued>> queue;
    // The producer's converter for an offline video input (made by add; append's thread only).
    std::optional<VideoFrameConverter> converter;
    std::atomic<bool> finished{false};
    std::jthread thread;

    bool ensureEncoder(MediaType type, bool realTime) const {
        if (encoder.index() != 0 && encRealTime == realTime) return true;
        try {
            if (type == MediaType::video)
                encoder.emplace<VideoEncoder>(video, realTime);
            else
                encoder.emplace<AudioEncoder>(audio, realTime);
            encRealTime = realTime;
            openError.clear();
            return true;
        } catch (const MediaError& e) {
            encoder.emplace<std::monostate>();
            openError = e.what();
            return false;
        }
    }

    bool ready() const {
        if (finished.load() || !queue || !attached.load()) return false;
        return queue->size() < queue->capacity();
    }

    // Encoder thread.
    void run();
    void waitForFinishOrStop();
    void handOn(AVPacket* packet);  // the encoder's packet, into the movie
};

// ---------------------------------------------------------------------------------------------
// Encoder thread

namespace {
SessionTiming timingOf(const WriterShared::State& st) { return SessionTiming{st.sessionStart, st.sessionEnd}; }
}  // namespace

void AssetWriterInput::Impl::run() {
    const PacketSink sink = [this](AVPacket* packet) { handOn(packet); };
    try {
        while (auto item = queue->pop()) {
            const auto st = writer->snapshot();
            if (st.stopping) return;
            if (item->picture) {
                std::get<VideoEncoder>(encoder).append(item->time, item->duration, std::move(item->picture),
                                                       timingOf(st), sink);
            } else {
                std::visit(
                    [&](auto& e) {
                        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, std::monostate>)
                            e.append(item->sample, timingOf(st), sink);
                    },
                    encoder);
            }
        }
        waitForFinishOrStop();
        const auto st = writer->snapshot();
        if (st.stopping) return;
        std::visit(
            [&](auto& e) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) e.finish(timingOf(st), sink);
            },
            encoder);
    } catch (const MediaError& e) {
        writer->fail(e);
    } catch (const std::exception& e) {
        writer->fail(MediaError(MediaError::Kind::cannotWrite, std::string("the movie could not be written: ") + e.what()));
    } catch (...) {
        // Anything else escaping a thread would end the process; it fails the movie instead.
        writer->fail(MediaError(MediaError::Kind::cannotWrite, "the movie could not be written"));
    }
}

void AssetWriterInput::Impl::waitForFinishOrStop() {
    std::unique_lock lock(writer->mutex);
    writer->changed.wait(lock, [&] { return writer->state.finishing || writer->state.stopping; });
}

void AssetWriterInput::Impl::handOn(AVPacket* pkt) {
    av_packet_rescale_ts(pkt, context().time_base, stream->time_base);
    pkt->stream_index = stream->index;
    writer->writePacket(pkt);
}

// ---------------------------------------------------------------------------------------------
// Writer shared state

void WriterShared::fail(const MediaError& error) {
    {
        std::lock_guard lock(mutex);
        if (state.status != AssetWriterStatus::writing) return;
        state.status = AssetWriterStatus::failed;
        state.error = error;
        state.stopping = true;
    }
    changed.notify_all();
    for (auto& in : inputs) in->impl_->queue->cancel();
}

void WriterShared::writePacket(AVPacket* pkt) {
    {
        std::lock_guard stateLock(mutex);
        if (state.stopping) return;
    }
    muxer->write(pkt);
}

void WriterShared::stopInputs() {
    {
        std::lock_guard lock(mutex);
        state.stopping = true;
    }
    changed.notify_all();
    for (auto& in : inputs)
        if (in->impl_->queue) in->impl_->queue->cancel();
    joinInputs();
}

void WriterShared::joinInputs() {
    for (auto& in : inputs) {
        auto& t = in->impl_->thread;
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

void WriterShared::closeFile(bool writeTrailer) { muxer->close(writeTrailer); }

// ---------------------------------------------------------------------------------------------
// AssetWriterInput

AssetWriterInput::AssetWriterInput(MediaType type) : type_(type), impl_(std::make_unique<Impl>()) {}

AssetWriterInput::~AssetWriterInput() {
    if (impl_->queue) impl_->queue->cancel();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

std::shared_ptr<AssetWriterInput> AssetWriterInput::video(const VideoSettings& settings) {
    std::shared_ptr<AssetWriterInput> in(new AssetWriterInput(MediaType::video));
    in->impl_->video = settings;
    return in;
}

std::shared_ptr<AssetWriterInput> AssetWriterInput::audio(const AudioSettings& settings) {
    std::shared_ptr<AssetWriterInput> in(new AssetWriterInput(MediaType::audio));
    in->impl_->audio = settings;
    return in;
}

void AssetWriterInput::setExpectsMediaDataInRealTime(bool realTime) {
    if (impl_->writerWeak.expired()) realTime_ = realTime;
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
    auto w = impl_->writerWeak.lock();
    if (!w || !w->isWriting()) return false;
    return impl_->ready();
}

bool AssetWriterInput::append(SampleBuffer sample) {
    if (!sample.isValid() || sample.mediaType() != type_ || !sample.presentationTime().isNumeric()) return false;
    auto w = impl_->writerWeak.lock();
    if (!w || impl_->finished.load() || !impl_->queue) return false;
    {
        std::lock_guard lock(w->mutex);
        if (w->state.status != AssetWriterStatus::writing || !w->state.sessionStart.isNumeric()) return false;
    }
    bool taken;
    if (realTime_) {
        taken = impl_->queue->tryPush(Queued{std::move(sample), {}, {}, nullptr});
        if (!taken && !impl_->queue->closed()) dropped_.fetch_add(1);
    } else if (impl_->converter) {
        Queued item{{}, sample.presentationTime(), sample.duration(), nullptr};
        try {
            item.picture = impl_->converter->convert(sample.imageBuffer());
        } catch (const MediaError& e) {
            w->fail(e);
            return false;
        }
        sample = SampleBuffer();
        taken = impl_->queue->push(std::move(item));
    } else {
        taken = impl_->queue->push(Queued{std::move(sample), {}, {}, nullptr});
    }
    return taken;
}

void AssetWriterInput::markAsFinished() {
    if (impl_->finished.exchange(true)) return;
    if (impl_->queue) impl_->queue->close();
}

// ---------------------------------------------------------------------------------------------
// AssetWriter

AssetWriter::AssetWriter(const std::filesystem::path& path, FileType fileType)
    : path_(path), fileType_(fileType), shared_(std::make_shared<WriterShared>()) {
    const std::string name = "“" + path.filename().string() + "”";
    std::error_code ec;
    if (path.filename().empty()) throw MediaError(MediaError::Kind::cannotWrite, "the movie file needs a name", EINVAL);
    if (std::filesystem::exists(path, ec) || std::filesystem::is_symlink(path, ec))
        throw MediaError(MediaError::Kind::cannotWrite, "the movie file " + name + " could not be made: a file with that name already exists", EEXIST);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(folder, ec))
        throw MediaError(MediaError::Kind::cannotWrite, "the movie file " + name + " could not be made: its folder does not exist", ENOENT);
    if (::access(folder.c_str(), W_OK) != 0)
        throw MediaError(MediaError::Kind::cannotWrite, "the movie file " + name + " could not be made: its folder is not writable", EACCES);

    shared_->path = path;
    shared_->fileType = fileType;
    shared_->muxer = std::make_unique<Muxer>(path, fileType);
}

AssetWriter::~AssetWriter() {
    const auto st = shared_->snapshot();
    if (st.status == AssetWriterStatus::writing && !st.finishing) cancelWriting();
    // A finishing writer lives on in its finishing thread, which holds the shared state and is
    // joined when the last holder lets it go.
}

void AssetWriter::setMovieFragmentInterval(MediaTime interval) { shared_->fragmentInterval = interval; }

void AssetWriter::setShouldOptimizeForNetworkUse(bool optimize) { shared_->optimizeForNetwork = optimize; }

bool AssetWriter::canAdd(const AssetWriterInput& input) const {
    if (shared_->snapshot().status != AssetWriterStatus::unknown) return false;
    if (input.impl_->attached.load() || !input.impl_->writerWeak.expired()) return false;
    return input.impl_->ensureEncoder(input.type_, input.realTime_);
}

void AssetWriter::add(std::shared_ptr<AssetWriterInput> input) {
    if (!input) throw MediaError(MediaError::Kind::misuse, "no input to add to the movie writer");
    if (!canAdd(*input)) {
        const std::string why =
            input->impl_->openError.empty() ? "the writer cannot take it now" : input->impl_->openError;
        throw MediaError(MediaError::Kind::misuse, "the " + std::string(input->type_ == MediaType::video ? "video" : "sound") +
                         " input could not be added: " + why);
    }
    auto& impl = *input->impl_;
    AVStream* st = shared_->muxer->addStream(impl.context(),
                                             input->type_ == MediaType::video && impl.video.codec == VideoCodec::hevc);
    impl.stream = st;
    impl.writerWeak = shared_;
    const bool rt = input->realTime_;
    std::size_t depth = input->type_ == MediaType::video ? (rt ? kRealTimeVideoQueue : kOfflineVideoQueue)
                                                         : (rt ? kRealTimeAudioQueue : kOfflineAudioQueue);
    if (input->type_ == MediaType::video && rt) {
        const std::size_t frameBytes = std::size_t(impl.video.width) * std::size_t(impl.video.height) * 4;
        depth = std::clamp<std::size_t>(kRealTimeVideoQueueBytes / std::max<std::size_t>(frameBytes, 1), 4, depth);
    }
    impl.queue = std::make_unique<BoundedQueue<Queued>>(depth);
    if (input->type_ == MediaType::video && !rt) impl.converter.emplace(impl.video.width, impl.video.height);
    inputs_.push_back(input);
    shared_->inputs.push_back(std::move(input));
}

bool AssetWriter::startWriting() {
    auto& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        if (s.state.status != AssetWriterStatus::unknown)
            throw MediaError(MediaError::Kind::misuse, "startWriting called twice on the movie writer");
    }
    const std::string name = "“" + path_.filename().string() + "”";
    try {
        if (s.inputs.empty()) throw MediaError(MediaError::Kind::misuse, "the movie " + name + " has no tracks to write");
        s.muxer->open(s.fragmentInterval, s.optimizeForNetwork);
    } catch (const MediaError& e) {
        {
            std::lock_guard lock(s.mutex);
            s.state.status = AssetWriterStatus::failed;
            s.state.error = e;
        }
        try {
            s.closeFile(false);
        } catch (...) {}
        if (s.muxer->fileCreated()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
        return false;
    }
    {
        std::lock_guard lock(s.mutex);
        s.state.status = AssetWriterStatus::writing;
    }
    for (auto& in : s.inputs) {
        auto& impl = *in->impl_;
        if (auto* sound = std::get_if<AudioEncoder>(&impl.encoder); sound != nullptr && s.muxer->fragmented())
            sound->primeInPlaceOfTheStart();
        impl.writer = shared_.get();
        impl.attached.store(true);
        const MediaType type = in->type_;
        const ThreadName name = type == MediaType::video ? ThreadName("cvl.enc.video") : ThreadName("cvl.enc.sound");
        impl.thread = namedThread(name, [&impl] { impl.run(); });
    }
    return true;
}

void AssetWriter::startSession(MediaTime sourceTime) {
    if (!sourceTime.isNumeric()) throw MediaError(MediaError::Kind::misuse, "the movie's session must start at a time");
    std::lock_guard lock(shared_->mutex);
    if (shared_->state.status == AssetWriterStatus::unknown)
        throw MediaError(MediaError::Kind::misuse, "startSession called before startWriting");
    if (shared_->state.sessionStart.isValid()) throw MediaError(MediaError::Kind::misuse, "startSession called twice");
    shared_->state.sessionStart = sourceTime;
}

void AssetWriter::endSession(MediaTime sourceTime) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.sessionStart.isValid()) throw MediaError(MediaError::Kind::misuse, "endSession called before startSession");
    if (sourceTime.isNumeric() && sourceTime < shared_->state.sessionStart) sourceTime = shared_->state.sessionStart;
    shared_->state.sessionEnd = sourceTime;
}

void AssetWriter::finishWriting(std::function<void()> completion) {
    auto s = shared_;
    bool run = false;
    {
        std::lock_guard lock(s->mutex);
        if (s->state.status == AssetWriterStatus::writing && !s->state.finishing) {
            s->state.finishing = true;
            run = true;
        }
    }
    if (!run) {
        // Nothing to finish (never started, failed, cancelled or already finishing): the answer
        // still comes asynchronously, as it would otherwise.
        std::lock_guard lock(s->mutex);
        s->answers.push_back(namedThread("cvl.movie.done", [completion = std::move(completion)] {
            if (completion) completion();
        }));
        return;
    }
    for (auto& in : s->inputs) in->markAsFinished();
    s->changed.notify_all();
    s->finisher = namedThread("cvl.movie.end", [s, completion = std::move(completion)] {
        s->joinInputs();
        bool failed = false;
        {
            std::lock_guard lock(s->mutex);
            failed = s->state.status != AssetWriterStatus::writing;
        }
        try {
            // A failed movie keeps what reached the file: its fragments still play.
            s->closeFile(!failed);
            if (!failed) {
                std::lock_guard lock(s->mutex);
                s->state.status = AssetWriterStatus::completed;
            }
        } catch (const MediaError& e) {
            std::lock_guard lock(s->mutex);
            s->state.status = AssetWriterStatus::failed;
            s->state.error = e;
        }
        if (completion) completion();
    });
}

void AssetWriter::cancelWriting() {
    auto& s = *shared_;
    bool started = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.state.finishing || s.state.status == AssetWriterStatus::completed ||
            s.state.status == AssetWriterStatus::cancelled)
            return;
        started = s.state.status != AssetWriterStatus::unknown;
        s.state.status = AssetWriterStatus::cancelled;
    }
    s.stopInputs();
    try {
        s.closeFile(false);
    } catch (...) {}
    if (started && s.muxer->fileCreated()) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

AssetWriterStatus AssetWriter::status() const { return shared_->snapshot().status; }

std::optional<MediaError> AssetWriter::error() const { return shared_->snapshot().error; }

}  // namespace cvl
