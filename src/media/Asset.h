#pragma once
// A movie file opened for reading its description: its video and audio tracks and its duration.
// Opening probes the file once (it reads the container headers, not the media), so an Asset is
// cheap to keep and its answers never change afterwards. Decoding frames is the asset reader's
// job (media/composition).
//
// Opening blocks on file I/O; call it off the main thread. A made Asset is immutable and may be
// shared between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Geometry.h"
#include "base/MediaTime.h"
#include "media/SampleBuffer.h"

namespace cvl {

// A track's identifier inside its file: 1 for the first stream of the file, 2 for the second, and
// so on (streams that are neither video nor audio still count), so it is the same every time the
// file is opened and matches the track numbers our writer gives.
using TrackID = std::int32_t;
inline constexpr TrackID kInvalidTrackID = 0;

// Maps a point (x, y) of the stored frame to (a·x + c·y + tx, b·x + d·y + ty) of the frame as
// shown (row-vector convention). A portrait phone movie stored 1920 × 1080 and shown upright has
// (0, 1, −1, 0, 1080, 0).
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static constexpr AffineTransform identity() { return {}; }
    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

struct AssetTrack {
    TrackID trackID = kInvalidTrackID;
    MediaType mediaType = MediaType::video;
    // Index of the stream in the container (trackID - 1); for readers inside src/media.
    int streamIndex = -1;

    // Where the track's media lies on the movie's time line; invalid when the file does not say.
    TimeRange timeRange;

    // Video only: the frame size as stored (before the transform), the transform with which the
    // frames are to be shown (from the stream's display matrix) and the nominal frame rate
    // (0 when the file gives none).
    Size naturalSize;
    AffineTransform preferredTransform;
    float nominalFrameRate = 0;

    // Audio only.
    int sampleRate = 0;
    int channelCount = 0;
};

class Asset {
public:
    // Opens and probes the file. A missing, unreadable or unrecognised file throws MediaError with
    // a sentence naming the file ("“clip.mov” could not be opened: No such file or directory").
    static std::shared_ptr<const Asset> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

    // Video and audio tracks in file order.
    const std::vector<AssetTrack>& tracks() const { return tracks_; }
    std::vector<AssetTrack> tracks(MediaType type) const;
    std::optional<AssetTrack> track(TrackID id) const;

    // The movie's length; invalid when the file does not give one (it is not guessed).
    MediaTime duration() const { return duration_; }

    // The container timestamp that is movie time 0: zero for movie files, the first timestamp for
    // streams whose clock starts elsewhere (MPEG-TS). Readers subtract it from what they decode.
    MediaTime timeOrigin() const { return timeOrigin_; }

    // Container name as FFmpeg calls it ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", ...).
    const std::string& formatName() const { return formatName_; }

private:
    Asset() = default;

    std::filesystem::path path_;
    std::vector<AssetTrack> tracks_;
    MediaTime duration_;
    MediaTime timeOrigin_ = MediaTime::zero();
    std::string formatName_;
};

}  // namespace cvl
