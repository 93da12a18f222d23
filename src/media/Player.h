#pragma once
// Plays one item (a composition with its video composition) in real time: frames composed ahead
// by the item's compositor on the reader's threads and shown on time against the sound clock, the
// composition's sound mixed and sent to an AudioOutput.
//
//   Player player(mainExecutor, [] { return makeSoundOutput(); });
//   player.setActionAtItemEnd(Player::ActionAtItemEnd::pause);
//   player.replaceCurrentItem(PlayerItem{built.composition, built.videoComposition});
//   auto token = player.addPeriodicTimeObserver(1.0 / 30, [](double t) { ... });
//   player.seek(4.2, [](bool finished) { ... });
//   player.play();
//
// Threads: the public members belong to the thread that made the player (the main thread); every
// callback is handed to the main executor given at construction, so it runs on that thread and
// never while a member is running. A callback may call any member.
//
// Clock: the host's monotonic clock, from the moment the frame on screen is ready to move on. The
// sound follows it: what the output has played (its latency accounted for) is compared with the
// clock, and sound that has fallen behind by more than a frame is left out, sound ahead waits
// behind silence. A sound device may take its first sound seconds after its stream is made (a
// sound server's idle sink), or run dry on a busy machine; the picture never waits for it. The
// output is opened when an item with sound first shows a frame, not when it first plays.
// Frames whose time has passed when they are ready are dropped, never queued up; only when every
// frame has come late for four frame durations is one shown late, so a machine that cannot keep
// up shows fewer frames rather than a frozen picture.
//
// Seeks are exact (zero tolerance): the frame shown afterwards is the one the composition shows at
// the target. The reader seeks in place (no files are reopened). A seek overtaken by a newer one
// completes with finished = false, and its frame is never shown; the newer one stops the older
// one's decoding at once, so a dragged playhead shows the newest target as soon as it is decoded.
// A paused seek reads and draws only its own frame; reading ahead starts with play().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/AudioOutput.h"
#include "media/PixelBuffer.h"
#include "media/composition/Composition.h"
#include "media/composition/VideoComposition.h"

namespace cvl {

// Runs a function later on the owner's thread (the editor posts it to the Qt event loop).
using MainExecutor = std::function<void(std::function<void()>)>;

// What the player plays. The video composition reads every video track of the composition; the
// sound is every sound track of it, mixed.
struct PlayerItem {
    Composition composition;
    VideoComposition videoComposition;
};

// Identifies an item installed in a player; never reused within a process. 0 means none.
using PlayerItemID = std::uint64_t;

class Player {
public:
    enum class ActionAtItemEnd { pause, none };

    // makeOutput is called (on the player's thread) when an item with sound shows its first frame
    // and no output exists yet; it may return null (the player then plays silently). Nothing is
    // opened until then.
    explicit Player(MainExecutor mainExecutor, std::function<std::unique_ptr<AudioOutput>()> makeOutput = {});
    // Stops the threads; no callback runs afterwards (even ones already posted to the executor).
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void setActionAtItemEnd(ActionAtItemEnd action) { actionAtEnd_ = action; }

    // Installs the item (or none) and shows its first frame; the rate is set to 0. Pending seeks of
    // the old item complete with finished = false. Returns the new item's identifier (0 for none).
    // Opening the files happens on the player's thread; a failure to read leaves the item
    // installed but showing nothing (the preview's builder has already probed the files).
    PlayerItemID replaceCurrentItem(std::optional<PlayerItem> item);
    // The installed item; 0 when there is none.
    PlayerItemID currentItem() const { return itemID_; }

    // A restyle: the item keeps its composition, reader and position; frames requested from now
    // on are drawn by the new video composition (its render size may differ). While paused the
    // frame on screen is drawn again. Nothing happens without an item.
    void setVideoComposition(VideoComposition videoComposition);

    // 0 is paused; play() is rate 1. Other rates are not offered (the editor uses none).
    double rate() const { return rate_; }
    void play();
    void pause();

    // The current output time in seconds: while playing the clock's, otherwise where the player
    // stands (the last seek's target, or where it paused). 0 without an item.
    double currentTime() const;

    // Moves to `seconds` (clamped to the item) exactly. `done` runs once on the main thread: true
    // when the target's frame is on screen, false when a newer seek, a new item or the player's end
    // overtook it. Playing continues from there when the rate is not 0.
    void seek(double seconds, std::function<void(bool finished)> done = {});

    // `block` runs on the main thread with the current time every `interval` seconds while the rate
    // is not 0, and once more when playing stops (a pause or the item's end, before the end
    // observers). The token removes it.
    using ObserverToken = std::uint64_t;
    ObserverToken addPeriodicTimeObserver(double interval, std::function<void(double)> block);
    void removeTimeObserver(ObserverToken token);

    // `block` runs on the main thread once each time an item plays to its end, with that item's
    // identifier (which may since have been replaced).
    ObserverToken addEndObserver(std::function<void(PlayerItemID)> block);
    void removeEndObserver(ObserverToken token);

    // The frame on screen: the latest composed frame shown (null before the first). Immutable; a
    // view may keep the handle while painting. `onFrame` runs on the main thread after a new frame
    // is shown (several new frames in one turn of the main loop give one call).
    std::shared_ptr<const PixelBuffer> currentFrame() const;
    void setFrameHandler(std::function<void()> onFrame);

    // Counters for the benchmark: frames shown on time, and frames that came too late (dropped, or
    // shown late so the picture does not freeze, or due while play() waited to start moving).
    struct Stats {
        std::int64_t shown = 0;
        std::int64_t late = 0;
    };
    Stats stats() const;

private:
    struct Engine;
    ActionAtItemEnd actionAtEnd_ = ActionAtItemEnd::pause;
    PlayerItemID itemID_ = 0;
    double rate_ = 0;
    std::shared_ptr<Engine> engine_;
};

}  // namespace cvl
