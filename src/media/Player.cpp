#include "media/Player.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Dispatch.h"
#include "media/composition/AssetReader.h"

namespace cvl {

namespace {

double hostNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::atomic<PlayerItemID> nextItemID{1};

}  // namespace

// The player's machinery, shared with its two threads and with callbacks posted to the main
// executor (which check `alive` first, on the main thread).
//
// The video thread owns the reader and does every reset: a new item, a seek and a restyle are
// commands it takes under the mutex and carries out in this order: the sound thread is told to let
// go of the reader (it acknowledges by going idle), the reader moves to the target (in place) and the
// sound output is flushed, then both threads resume from the target. The AudioOutput is never called
// with the mutex held, because its room handler takes the mutex on the output's own thread.
struct Player::Engine : std::enable_shared_from_this<Player::Engine> {
    struct Seek {
        double target = 0;
        std::function<void(bool)> done;
    };
    struct ItemChange {
        PlayerItemID id = 0;
        std::shared_ptr<const PlayerItem> item;
        double startAt = 0;
    };

    MainExecutor main;
    std::function<std::unique_ptr<AudioOutput>()> makeOutput;
    std::unique_ptr<AudioOutput> output;  // made by the video thread; used by the sound thread

    std::mutex m;
    std::condition_variable cv;
    bool alive = true;  // main thread's view; false once the player is destroyed
    bool quit = false;

    // Commands (main thread -> video thread).
    std::optional<ItemChange> itemChange;
    std::vector<Seek> seeks;  // oldest first; only the newest is carried out
    std::optional<VideoComposition> restyle;
    bool playing = false;
    double playAskedAt = -1;  // host time of a play() not yet started; -1 none
    std::uint64_t commandSeq = 0;  // bumped with every command so waits wake

    // What the video thread publishes.
    std::shared_ptr<const PixelBuffer> frame;
    bool framePosted = false;
    double position = 0;  // output seconds where the player stands while paused
    double duration = 0;
    Stats stats;

    // The clock while playing: the host clock from hostBase (see the header on why not the sound's).
    double clockBase = 0;  // output time at hostBase
    double hostBase = 0;
    bool clockRunning = false;  // between the video thread's start and stop of the clock
    double audioBase = 0;       // output time of the first sound written since the output's last flush

    // The session's reader, for a newer command to interrupt from the main thread (see seek).
    std::shared_ptr<AssetReader> liveReader;

    // The sound thread's source (set and cleared by the video thread).
    std::shared_ptr<AssetReaderOutput> audioSource;
    std::uint64_t audioGeneration = 0;
    bool audioIdle = true;
    std::uint64_t roomSeq = 0;

    // Observers (main thread only).
    std::map<ObserverToken, std::pair<double, std::function<void(double)>>> timeObservers;
    std::map<ObserverToken, std::function<void(PlayerItemID)>> endObservers;
    std::function<void()> onFrame;
    std::function<void()> onEndPause;  // the player's own bookkeeping at the end of an item
    ObserverToken nextToken = 1;
    // How often the video thread posts the time while playing: set on the main thread, read on the
    // video thread, so under `m`.
    double periodicInterval = 1.0 / 30;

    std::jthread videoThread;
    std::jthread soundThread;

    // `f` may use the engine freely: it runs only while the engine is alive (and is kept alive for
    // the call). It must not hold the engine itself: an executor that owns its queue of functions,
    // as a test's does, is owned by the engine in turn, and a function still queued when the player
    // goes would keep the engine, its frames and its executor alive for good.
    void post(std::function<void()> f) {
        std::weak_ptr<Engine> weak = weak_from_this();
        main([weak, f = std::move(f)] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->m);
                if (!self->alive) return;
            }
            f();
        });
    }

    // Reads the clock; call without the mutex held.
    double clockNow() {
        std::lock_guard lock(m);
        return clockBase + (hostNow() - hostBase);
    }

    // `onTime` false: a late frame shown anyway (counted as late, not as shown).
    void publishFrame(std::shared_ptr<const PixelBuffer> f, bool onTime = true) {
        bool postNeeded = false;
        {
            std::lock_guard lock(m);
            frame = std::move(f);
            if (onTime) ++stats.shown;
            if (!framePosted) {
                framePosted = true;
                postNeeded = true;
            }
        }
        if (postNeeded) {
            post([this] {
                {
                    std::lock_guard lock(m);
                    framePosted = false;
                }
                if (onFrame) onFrame();
            });
        }
    }

    // --- Video thread

    struct Session {
        std::shared_ptr<const PlayerItem> item;
        PlayerItemID id = 0;
        std::shared_ptr<AssetReader> reader;
        std::shared_ptr<AssetReaderVideoCompositionOutput> video;
        std::shared_ptr<AssetReaderAudioMixOutput> audio;
        VideoComposition style;
        bool ended = false;  // the video stream ended at the item's end
        bool endReported = false;
        // The reader reads only the frame on screen (a paused seek); playing reads on with a
        // second seek from there.
        bool limited = false;
    };

    // Stops the reader's work for a command being queued; called with the mutex held, in the same
    // hold that queues the command, so what it stops is always older work: the video thread takes
    // commands under the mutex, and a command it has taken cannot have its own run stopped.
    void interruptReaderLocked() {
        if (liveReader) liveReader->interrupt();
    }

    // Takes the sound thread off the reader and waits until it has let go (a wait for sound it is
    // already reading ends as soon as that block is mixed).
    void detachSound(Session&) {
        std::unique_lock lock(m);
        audioSource.reset();
        ++audioGeneration;
        cv.notify_all();
        cv.wait(lock, [&] { return audioIdle || quit; });
    }

    // Moves the session's reader to `at` in place, or opens it there the first time; `limited`
    // reads only the frame at `at`. Exceptions are contained: the item then shows nothing.
    void openAt(Session& s, double at, bool limited) {
        s.ended = false;
        s.endReported = false;
        s.limited = limited;
        const MediaTime start = MediaTime::fromSeconds(at, 6000);
        // One tick: the frame at `start` is the only one whose time lies inside.
        const TimeRange range =
            limited ? TimeRange(start, MediaTime(1, 6000)) : TimeRange(start, MediaTime::positiveInfinity());
        if (s.reader && s.reader->seek(range)) return;
        {
            std::lock_guard lock(m);
            liveReader.reset();
        }
        s.reader.reset();
        s.video.reset();
        s.audio.reset();
        s.ended = false;
        s.endReported = false;
        if (!s.item) return;
        try {
            auto reader = std::make_unique<AssetReader>(s.item->composition);
            std::vector<TrackID> videoTracks;
            for (const auto* t : s.item->composition.tracks(MediaType::video)) videoTracks.push_back(t->trackID());
            std::vector<TrackID> audioTracks;
            for (const auto* t : s.item->composition.tracks(MediaType::audio)) audioTracks.push_back(t->trackID());
            auto video = std::make_shared<AssetReaderVideoCompositionOutput>(videoTracks, s.style);
            // A seek waits for one key frame and the frames after it, one by one: slice threads
            // (one per usable CPU) cut each of them short, where frame threads would decode the
            // key frame on one thread and hold every frame behind the ones queued ahead of it.
            video->setSliceThreads(true);
            video->setSourcesSideBySide(true);
            if (!reader->canAddOutput(*video)) return;
            reader->addOutput(video);
            std::shared_ptr<AssetReaderAudioMixOutput> audio;
            if (!audioTracks.empty()) {
                audio = std::make_shared<AssetReaderAudioMixOutput>(audioTracks);
                if (reader->canAddOutput(*audio))
                    reader->addOutput(audio);
                else
                    audio.reset();
            }
            reader->setTimeRange(range);
            reader->setSeekable(true);
            if (!reader->startReading()) return;
            s.reader = std::move(reader);
            std::lock_guard lock(m);
            liveReader = s.reader;
            s.video = std::move(video);
            s.audio = std::move(audio);
        } catch (const std::exception&) {
            s.reader.reset();
            s.video.reset();
            s.audio.reset();
        }
    }

    // Positions the session at `at` and shows that frame; unless `limited` (paused), reading and
    // the sound go on from there. Returns whether the frame was shown (not when a newer command
    // interrupted it).
    bool moveTo(Session& s, double at, bool limited) {
        detachSound(s);
        if (output) output->flush();
        openAt(s, at, limited);
        {
            std::lock_guard lock(m);
            position = at;
        }
        if (!s.video) return false;
        SampleBuffer first = s.video->copyNextSampleBuffer();
        if (!first.isValid()) {
            if (!interrupted(s)) s.ended = true;
            return false;
        }
        publishFrame(first.imageBuffer());
        if (!limited)
            attachSound(s, at);
        else
            openOutput(s);
        return true;
    }

    // Playing starts after a paused seek: the reader reads on from the frame on screen (drawn
    // again, without a source seek) and the sound starts there. The clock starts only once that
    // frame is back, so the frames behind it are not late by the time the reader took to restart
    // (frames that come late are dropped, never waited for, so that lag would never be made up).
    bool readOn(Session& s) {
        double at;
        {
            std::lock_guard lock(m);
            at = position;
        }
        return moveTo(s, at, false);
    }

    // An invalid sample that was no end: a newer command interrupted the reader.
    static bool interrupted(const Session& s) { return s.video && !s.video->hasEnded(); }

    // Opens the sound output the first time an item with sound is shown, long before it plays: a
    // device may take its first sound only a while after its stream is made (PulseAudio's null sink
    // takes up to two seconds), and opening it costs a round trip to the sound server.
    void openOutput(Session& s) {
        if (s.audio && !output && makeOutput) {
            std::unique_ptr<AudioOutput> made = makeOutput();
            if (made) {
                std::weak_ptr<Engine> weak = weak_from_this();
                made->setRoomHandler([weak] {
                    if (auto self = weak.lock()) {
                        {
                            std::lock_guard lock(self->m);
                            ++self->roomSeq;
                        }
                        self->cv.notify_all();
                    }
                });
                std::lock_guard lock(m);
                output = std::move(made);
            }
        }
    }

    void attachSound(Session& s, double at) {
        openOutput(s);
        std::lock_guard lock(m);
        if (s.audio && output) {
            audioSource = s.audio;
            audioBase = at;
        }
        cv.notify_all();
    }

    // Starts the clock at the player's position.
    void startClock(Session& s) {
        const bool sound = [&] {
            std::lock_guard lock(m);
            return audioSource != nullptr;
        }();
        if (sound && output && output->healthy()) output->setPaused(false);
        std::lock_guard lock(m);
        clockBase = position;
        hostBase = hostNow();
        clockRunning = true;
        // Frames due between play() and now were all shown that much late: a start that keeps
        // the picture standing counts as late as frames that come late while playing.
        const double frame = s.style.frameDuration.isFinite() ? s.style.frameDuration.seconds() : 0;
        if (playAskedAt >= 0 && frame > 0) stats.late += std::int64_t(std::floor((hostBase - playAskedAt) / frame));
        playAskedAt = -1;
    }

    void stopClock(double at) {
        if (output) output->setPaused(true);
        std::lock_guard lock(m);
        position = at;
        clockRunning = false;
    }

    void videoLoop() {
        Session s;
        bool wasPlaying = false;
        double lastShownHost = 0;
        double nextPeriodic = 0;
        std::uint64_t seenSeq = 0;
        for (;;) {
            std::optional<ItemChange> change;
            std::vector<Seek> seeking;
            std::optional<VideoComposition> style;
            bool play;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return quit || commandSeq != seenSeq || (playing && s.video && !s.ended); });
                if (quit) break;
                seenSeq = commandSeq;
                change = std::move(itemChange);
                itemChange.reset();
                seeking.swap(seeks);
                style = std::move(restyle);
                restyle.reset();
                play = playing;
            }

            if (change) {
                if (wasPlaying) stopClock(position);
                wasPlaying = false;
                detachSound(s);
                {
                    std::lock_guard lock(m);
                    liveReader.reset();
                }
                s = Session{};
                s.item = change->item;
                s.id = change->id;
                if (s.item) s.style = s.item->videoComposition;
                {
                    std::lock_guard lock(m);
                    duration = s.item ? std::max(0.0, s.item->composition.duration().seconds()) : 0;
                    frame.reset();
                }
                if (s.item && seeking.empty()) moveTo(s, change->startAt, true);
            }
            if (style && s.item) {
                s.style = std::move(*style);
                if (s.video) s.video->setVideoComposition(s.style);
                // Paused: the frame on screen is drawn again with the new look.
                if (!play && seeking.empty()) {
                    double at;
                    {
                        std::lock_guard lock(m);
                        at = position;
                    }
                    moveTo(s, at, true);
                }
            }
            if (!seeking.empty()) {
                Seek newest = std::move(seeking.back());
                seeking.pop_back();
                for (auto& old : seeking) complete(std::move(old.done), false);
                double target = std::clamp(newest.target, 0.0, duration);
                if (!std::isfinite(target)) target = 0;
                if (wasPlaying) stopClock(target);
                wasPlaying = false;
                const bool shown = s.item && moveTo(s, target, !play);
                bool overtaken;
                {
                    std::lock_guard lock(m);
                    overtaken = !seeks.empty() || itemChange.has_value();
                }
                complete(std::move(newest.done), shown && !overtaken);
            }

            if (play && !wasPlaying && s.video && !s.ended) {
                if (s.limited && !readOn(s)) {
                    // Nothing after the frame on screen: the end. Or a newer command came, which
                    // the next turn carries out.
                    if (s.ended) atEnd(s);
                    continue;
                }
                startClock(s);
                wasPlaying = true;
                nextPeriodic = 0;
            } else if (!play && wasPlaying) {
                stopClock(clockNow());
                wasPlaying = false;
                postTime();
            }
            if (!wasPlaying || !s.video || s.ended) continue;

            // Playing: the next frame, shown when its time comes or dropped when it came too late.
            SampleBuffer sample = s.video->copyNextSampleBuffer();
            if (!sample.isValid()) {
                // Interrupted for a newer command, which the next turn carries out.
                if (interrupted(s)) continue;
                atEnd(s);
                wasPlaying = false;
                continue;
            }
            const double pts = sample.presentationTime().seconds();
            const double dur = sample.duration().isFinite() ? sample.duration().seconds() : 1.0 / 30;
            double now = clockNow();
            if (now >= pts + dur) {
                // Late: dropped, unless frames have been late for so long that the picture would
                // freeze; a machine that cannot keep up then shows fewer frames, never none.
                {
                    std::lock_guard lock(m);
                    ++stats.late;
                }
                if (hostNow() - lastShownHost > 4 * dur) {
                    publishFrame(sample.imageBuffer(), false);
                    lastShownHost = hostNow();
                }
            } else {
                while (now < pts) {
                    std::unique_lock lock(m);
                    const auto wait = std::chrono::duration<double>(std::min(pts - now, 0.05));
                    if (cv.wait_for(lock, wait, [&] { return quit || commandSeq != seenSeq; })) break;
                    lock.unlock();
                    now = clockNow();
                }
                bool interrupted;
                {
                    std::lock_guard lock(m);
                    interrupted = quit || commandSeq != seenSeq;
                }
                if (!interrupted || now >= pts) {
                    publishFrame(sample.imageBuffer());
                    lastShownHost = hostNow();
                }
            }
            if (now >= nextPeriodic) {
                double interval;
                {
                    std::lock_guard lock(m);
                    interval = periodicInterval;
                }
                nextPeriodic = now + interval * 0.999;
                postTime();
            }
        }
        detachSound(s);
        std::lock_guard lock(m);
        liveReader.reset();
    }

    void atEnd(Session& s) {
        s.ended = true;
        stopClock(duration);
        {
            std::lock_guard lock(m);
            playing = false;
        }
        // The time observers see where playing stopped before they hear of the end.
        postTime();
        if (!s.endReported) {
            s.endReported = true;
            const PlayerItemID id = s.id;
            post([this, id] {
                if (onEndPause) onEndPause();
                auto observers = endObservers;
                for (auto& [token, block] : observers)
                    if (block) block(id);
            });
        }
    }

    void postTime() {
        const double t = clockNowOrPosition();
        post([this, t] {
            auto observers = timeObservers;
            for (auto& [token, entry] : observers)
                if (entry.second) entry.second(t);
        });
    }

    double clockNowOrPosition() {
        bool running;
        double pos;
        {
            std::lock_guard lock(m);
            running = clockRunning;
            pos = position;
        }
        return running ? clockNow() : pos;
    }

    void complete(std::function<void(bool)> done, bool finished) {
        if (!done) return;
        post([done = std::move(done), finished] { done(finished); });
    }

    // --- Sound thread

    // Where the sound thread's stream stands against the clock. Stream frames count what was
    // written since the output's last flush; the sound at stream frame i belongs to output time
    // origin + i / rate + shift, where `shift` (the corrections so far) applies from frame
    // `shiftFrom` on and `shiftBefore` to the frames before it.
    struct SoundSync {
        static constexpr double kRate = 48000;
        // A sound further than this from the picture is moved back in step: not heard as out of
        // step (a frame of video), while a device's clock drifting from the host's by a few
        // hundredths of a percent needs it only after minutes.
        static constexpr double kTolerance = 0.04;

        double origin = 0;
        std::int64_t written = 0;
        double shift = 0;
        double shiftBefore = 0;
        std::int64_t shiftFrom = 0;
        std::int64_t dropFrames = 0;  // sound still to leave out (it came too late)
        std::int64_t padFrames = 0;   // silence still to write (the sound came too early)

        void restart(double at) { *this = SoundSync{at}; }
        double timeOfFrame(std::int64_t frame) const {
            return origin + double(frame) / kRate + (frame >= shiftFrom ? shift : shiftBefore);
        }
    };

    // Keeps the sound in step with the clock, which is the host's: what the device has played is
    // compared with the clock, and sound that falls behind (a device that took its first sound
    // late, or ran dry on a busy machine) is left out, while sound ahead waits with silence.
    // Called on the sound thread without the mutex, while the clock runs.
    void keepInStep(SoundSync& sync, double clock) {
        const std::int64_t heard = std::llround(output->playedSeconds() * SoundSync::kRate);
        if (sync.written > 0 && heard >= sync.written) {
            // Everything written has been played: the device ran dry (or has not started, and
            // counts its time all the same). What it plays next is what is written after a
            // flush, so the stream starts again from the clock's time.
            output->flush();
            const double next = sync.timeOfFrame(sync.written);
            sync.restart(next);
            if (clock > next) {
                sync.dropFrames = std::llround((clock - next) * SoundSync::kRate);
                sync.origin = clock;
            }
            return;
        }
        // One correction at a time: the next is judged once the last one is heard.
        if (heard < sync.shiftFrom || heard == 0) return;
        sync.shiftBefore = sync.shift;
        const double drift = clock - sync.timeOfFrame(heard);
        if (std::fabs(drift) <= SoundSync::kTolerance) return;
        sync.shiftFrom = sync.written;
        sync.shift += drift;
        if (drift > 0)
            sync.dropFrames += std::llround(drift * SoundSync::kRate);
        else
            sync.padFrames += std::llround(-drift * SoundSync::kRate);
    }

    void soundLoop() {
        static const std::vector<std::int16_t> silence(4096 * 2, 0);
        SampleBuffer chunk;
        std::size_t offset = 0;
        SoundSync sync;
        std::uint64_t generation = 0;
        std::unique_lock lock(m);
        while (!quit) {
            if (generation != audioGeneration) {
                chunk = SampleBuffer();
                offset = 0;
                sync.restart(audioBase);
                generation = audioGeneration;
            }
            if (!audioSource || !output) {
                audioIdle = true;
                cv.notify_all();
                cv.wait(lock, [&] { return quit || (audioSource && output) || generation != audioGeneration; });
                continue;
            }
            audioIdle = false;
            if (!chunk.isValid() && sync.padFrames == 0) {
                auto source = audioSource;
                lock.unlock();
                SampleBuffer next = source->copyNextSampleBuffer();
                lock.lock();
                if (generation != audioGeneration) continue;
                if (!next.isValid()) {
                    audioSource.reset();
                    continue;
                }
                chunk = std::move(next);
                offset = 0;
            }
            const std::uint64_t seq = roomSeq;
            const bool running = clockRunning;
            const double clock = clockBase + (hostNow() - hostBase);
            lock.unlock();
            if (running) keepInStep(sync, clock);
            const std::size_t frames = chunk.isValid() ? std::size_t(chunk.frameCount()) : 0;
            if (sync.dropFrames > 0 && offset < frames) {
                const std::size_t n = std::size_t(std::min<std::int64_t>(sync.dropFrames, std::int64_t(frames - offset)));
                offset += n;
                sync.dropFrames -= std::int64_t(n);
            }
            const std::size_t room = output->writableFrames();
            std::size_t wrote = 0;
            if (room > 0 && sync.padFrames > 0) {
                wrote = output->write(silence.data(),
                                      std::size_t(std::min<std::int64_t>(
                                          {sync.padFrames, std::int64_t(room), std::int64_t(silence.size() / 2)})));
                sync.padFrames -= std::int64_t(wrote);
            } else if (room > 0 && offset < frames) {
                const auto bytes = chunk.audioBytes();
                const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data()) + offset * 2;
                wrote = output->write(samples, std::min(room, frames - offset));
                offset += wrote;
            }
            sync.written += std::int64_t(wrote);
            lock.lock();
            if (generation != audioGeneration) continue;
            if (chunk.isValid() && offset >= frames) {
                chunk = SampleBuffer();
                offset = 0;
                continue;
            }
            if (wrote == 0 && (offset < frames || sync.padFrames > 0))
                cv.wait(lock, [&] { return quit || roomSeq != seq || generation != audioGeneration; });
        }
        audioIdle = true;
        cv.notify_all();
    }
};

Player::Player(MainExecutor mainExecutor, std::function<std::unique_ptr<AudioOutput>()> makeOutput)
    : engine_(std::make_shared<Engine>()) {
    engine_->main = std::move(mainExecutor);
    engine_->makeOutput = std::move(makeOutput);
    engine_->onEndPause = [this] {
        if (actionAtEnd_ == ActionAtItemEnd::pause) rate_ = 0;
    };
    Engine* e = engine_.get();
    engine_->videoThread = namedThread("cvl.play.video", [e] { e->videoLoop(); });
    engine_->soundThread = namedThread("cvl.play.sound", [e] { e->soundLoop(); });
}

Player::~Player() {
    {
        std::lock_guard lock(engine_->m);
        engine_->alive = false;
        engine_->quit = true;
        ++engine_->commandSeq;
    }
    engine_->cv.notify_all();
    engine_->videoThread.join();
    {
        std::lock_guard lock(engine_->m);
        engine_->quit = true;
    }
    engine_->cv.notify_all();
    engine_->soundThread.join();
    engine_->output.reset();
}

PlayerItemID Player::replaceCurrentItem(std::optional<PlayerItem> item) {
    const PlayerItemID id = item ? nextItemID++ : 0;
    std::vector<Engine::Seek> dropped;
    {
        std::lock_guard lock(engine_->m);
        engine_->itemChange =
            Engine::ItemChange{id, item ? std::make_shared<const PlayerItem>(std::move(*item)) : nullptr, 0};
        dropped.swap(engine_->seeks);
        engine_->restyle.reset();
        engine_->playing = false;
        engine_->playAskedAt = -1;
        engine_->position = 0;
        ++engine_->commandSeq;
        engine_->interruptReaderLocked();
    }
    engine_->cv.notify_all();
    for (auto& seek : dropped) engine_->complete(std::move(seek.done), false);
    itemID_ = id;
    rate_ = 0;
    return id;
}

void Player::setVideoComposition(VideoComposition videoComposition) {
    if (itemID_ == 0) return;
    {
        std::lock_guard lock(engine_->m);
        engine_->restyle = std::move(videoComposition);
        ++engine_->commandSeq;
    }
    engine_->cv.notify_all();
}

void Player::play() {
    if (itemID_ == 0) return;
    rate_ = 1;
    {
        std::lock_guard lock(engine_->m);
        if (!engine_->playing) engine_->playAskedAt = hostNow();
        engine_->playing = true;
        ++engine_->commandSeq;
    }
    engine_->cv.notify_all();
}

void Player::pause() {
    rate_ = 0;
    {
        std::lock_guard lock(engine_->m);
        engine_->playing = false;
        engine_->playAskedAt = -1;
        ++engine_->commandSeq;
    }
    engine_->cv.notify_all();
}

double Player::currentTime() const {
    if (itemID_ == 0) return 0;
    return engine_->clockNowOrPosition();
}

void Player::seek(double seconds, std::function<void(bool)> done) {
    if (!std::isfinite(seconds)) seconds = 0;
    if (itemID_ == 0) {
        engine_->complete(std::move(done), false);
        return;
    }
    {
        std::lock_guard lock(engine_->m);
        engine_->seeks.push_back({seconds, std::move(done)});
        // The wait for a seek is no lateness of playing.
        engine_->playAskedAt = -1;
        engine_->position = std::max(0.0, seconds);
        ++engine_->commandSeq;
        // The seek under way (or the frames read ahead while playing) gives way at once.
        engine_->interruptReaderLocked();
    }
    engine_->cv.notify_all();
}

Player::ObserverToken Player::addPeriodicTimeObserver(double interval, std::function<void(double)> block) {
    const ObserverToken token = engine_->nextToken++;
    if (std::isfinite(interval) && interval > 0) {
        std::lock_guard lock(engine_->m);
        engine_->periodicInterval = interval;
    }
    engine_->timeObservers[token] = {interval, std::move(block)};
    return token;
}

void Player::removeTimeObserver(ObserverToken token) { engine_->timeObservers.erase(token); }

Player::ObserverToken Player::addEndObserver(std::function<void(PlayerItemID)> block) {
    const ObserverToken token = engine_->nextToken++;
    engine_->endObservers[token] = std::move(block);
    return token;
}

void Player::removeEndObserver(ObserverToken token) { engine_->endObservers.erase(token); }

std::shared_ptr<const PixelBuffer> Player::currentFrame() const {
    std::lock_guard lock(engine_->m);
    return engine_->frame;
}

void Player::setFrameHandler(std::function<void()> onFrame) { engine_->onFrame = std::move(onFrame); }

Player::Stats Player::stats() const {
    std::lock_guard lock(engine_->m);
    return engine_->stats;
}

}  // namespace cvl
