#pragma once
// Conversions between FFmpeg's timestamps (an integer count of a rational time base) and our
// MediaTime, for code inside src/media only.

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <cstdint>
#include <limits>

#include "base/MediaTime.h"

namespace cvl {

// Exact when the time base's numerator times the count fits in 64 bits and its denominator in 32
// (every real container); otherwise rounded to microseconds. AV_NOPTS_VALUE gives invalid.
inline MediaTime fromAvTime(std::int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return MediaTime::invalid();
    __int128 v = static_cast<__int128>(ts) * tb.num;
    if (v <= std::numeric_limits<std::int64_t>::max() && v >= std::numeric_limits<std::int64_t>::min())
        return MediaTime(static_cast<std::int64_t>(v), tb.den);
    return MediaTime(av_rescale_q(ts, tb, AVRational{1, 1000000}), 1000000);
}

// The count of `tb` nearest to the time (halves away from zero); AV_NOPTS_VALUE for times that
// are not numbers.
inline std::int64_t toAvTime(const MediaTime& t, AVRational tb) {
    if (!t.isNumeric()) return AV_NOPTS_VALUE;
    return av_rescale_q_rnd(t.value(), AVRational{1, t.timescale()}, tb,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Where a container's clock starts. Streams such as MPEG-TS carry timestamps from an arbitrary
// origin; every time we hand out counts from the earliest audio or video stream start instead, so
// tracks, durations and decoded frames agree. Zero for containers whose times start at zero.
inline MediaTime containerTimeOrigin(const AVFormatContext* fmt) {
    if (fmt->iformat == nullptr || !(fmt->iformat->flags & AVFMT_TS_DISCONT)) return MediaTime::zero();
    MediaTime origin;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const auto type = st->codecpar->codec_type;
        if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) || st->start_time == AV_NOPTS_VALUE) continue;
        const MediaTime t = fromAvTime(st->start_time, st->time_base);
        origin = origin.isValid() ? min(origin, t) : t;
    }
    return origin.isNumeric() ? origin : MediaTime::zero();
}

}  // namespace cvl
