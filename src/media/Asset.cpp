#include "media/Asset.h"

#include <algorithm>
#include <cstring>

#include "media/AvTime.h"
#include "media/Ffmpeg.h"
#include "media/MediaInput.h"

namespace cvl {

namespace {

std::string quoted(const std::filesystem::path& path) { return "“" + path.filename().string() + "”"; }

AffineTransform transformOf(const AVStream* st) {
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data == nullptr || size < 9 * sizeof(int32_t)) return AffineTransform::identity();
    int32_t m[9];
    std::memcpy(m, data, sizeof m);
    // 16.16 fixed point in the order a b u / c d v / tx ty w, as in the QuickTime track header.
    const auto fixed = [](int32_t v) { return static_cast<double>(v) / 65536.0; };
    return {fixed(m[0]), fixed(m[1]), fixed(m[3]), fixed(m[4]), fixed(m[6]), fixed(m[7])};
}

float frameRateOf(const AVStream* st) {
    const AVRational r = st->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0) return 0.0f;
    return static_cast<float>(av_q2d(r));
}

// Where the stream's media lies on the movie time line. Streams that start before zero (encoder
// priming cut away by an edit list) are counted from zero.
TimeRange timeRangeOf(const AVFormatContext* fmt, const AVStream* st, const MediaTime& origin) {
    MediaTime start = MediaTime::zero();
    if (st->start_time != AV_NOPTS_VALUE) start = fromAvTime(st->start_time, st->time_base) - origin;
    MediaTime duration;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        duration = fromAvTime(st->duration, st->time_base);
    } else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0 &&
               fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        // The stream runs to the end of the container, both on the container's clock.
        const MediaTime fmtStart(fmt->start_time == AV_NOPTS_VALUE ? 0 : fmt->start_time, AV_TIME_BASE);
        duration = fmtStart + MediaTime(fmt->duration, AV_TIME_BASE) - (start + origin);
        if (duration < MediaTime::zero()) duration = MediaTime::zero();
    } else {
        return {};
    }
    if (start < MediaTime::zero()) {
        duration = max(duration + start, MediaTime::zero());
        start = MediaTime::zero();
    }
    return {start, duration};
}

}  // namespace

std::shared_ptr<const Asset> Asset::open(const std::filesystem::path& path) {
    AvInputFormatPtr fmt = openMediaInput(path, MediaInputKind::movie);
    int rc = 0;
    rc = avformat_find_stream_info(fmt.get(), nullptr);
    if (rc < 0) throw MediaError(MediaError::Kind::cannotOpen, quoted(path) + " could not be read: " + avErrorText(rc) + ".", avSystemError(rc));

    std::shared_ptr<Asset> asset(new Asset());
    asset->path_ = path;
    asset->formatName_ = fmt->iformat != nullptr ? fmt->iformat->name : "";
    asset->timeOrigin_ = containerTimeOrigin(fmt.get());

    MediaTime end;  // latest end of any track with a known range
    bool allKnown = true;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art, not video
        AssetTrack track;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            track.mediaType = MediaType::video;
            track.naturalSize = {static_cast<double>(par->width), static_cast<double>(par->height)};
            track.preferredTransform = transformOf(st);
            track.nominalFrameRate = frameRateOf(st);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            track.mediaType = MediaType::audio;
            track.sampleRate = par->sample_rate;
            track.channelCount = par->ch_layout.nb_channels;
        } else {
            continue;
        }
        track.streamIndex = static_cast<int>(i);
        track.trackID = static_cast<TrackID>(i + 1);
        track.timeRange = timeRangeOf(fmt.get(), st, asset->timeOrigin_);
        if (track.timeRange.isValid()) {
            end = end.isValid() ? max(end, track.timeRange.end()) : track.timeRange.end();
        } else {
            allKnown = false;
        }
        asset->tracks_.push_back(track);
    }

    // The tracks' own ends are exact (stream time bases); the container's figure is in
    // microseconds and, when estimated from the bit rate, only a guess, which we do not pass on.
    if (allKnown && end.isValid()) {
        asset->duration_ = end;
    } else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0 &&
               fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        asset->duration_ = MediaTime(fmt->duration, AV_TIME_BASE);
    } else {
        asset->duration_ = MediaTime::invalid();
    }
    return asset;
}

std::vector<AssetTrack> Asset::tracks(MediaType type) const {
    std::vector<AssetTrack> out;
    std::copy_if(tracks_.begin(), tracks_.end(), std::back_inserter(out),
                 [type](const AssetTrack& t) { return t.mediaType == type; });
    return out;
}

std::optional<AssetTrack> Asset::track(TrackID id) const {
    for (const auto& t : tracks_)
        if (t.trackID == id) return t;
    return std::nullopt;
}

}  // namespace cvl
