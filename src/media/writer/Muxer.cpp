#include "media/writer/Muxer.h"

#include <algorithm>
#include <string>

namespace cvl {

namespace {

std::string quotedName(const std::filesystem::path& path) { return "“" + path.filename().string() + "”"; }

}  // namespace

Muxer::Muxer(const std::filesystem::path& path, FileType fileType) : path_(path), fileType_(fileType) {
    AVFormatContext* raw = nullptr;
    const char* muxer = fileType == FileType::quickTimeMovie ? "mov" : "mp4";
    avCheck(avformat_alloc_output_context2(&raw, nullptr, muxer, path.c_str()),
            "could not prepare the movie file " + quotedName(path), MediaError::Kind::cannotWrite);
    format_.reset(raw);
}

AVStream* Muxer::addStream(const AVCodecContext& encoder, bool hevcTag) {
    AVStream* st = avformat_new_stream(format_.get(), nullptr);
    if (st == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a movie track");
    avCheck(avcodec_parameters_from_context(st->codecpar, &encoder), "could not describe a movie track", MediaError::Kind::cannotWrite);
    st->time_base = encoder.time_base;
    if (encoder.codec_type == AVMEDIA_TYPE_VIDEO) {
        st->avg_frame_rate = encoder.framerate;
        if (hevcTag) st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    return st;
}

void Muxer::open(MediaTime fragmentInterval, bool optimizeForNetwork) {
    const std::string name = quotedName(path_);
    AVFormatContext* fmt = format_.get();
    int rc = avio_open(&fmt->pb, path_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw MediaError(MediaError::Kind::cannotWrite, "the movie file " + name + " could not be made: " + avErrorText(rc), avSystemError(rc));
    fileCreated_ = true;
    AVDictionary* opts = nullptr;
    if (fileType_ == FileType::quickTimeMovie && fragmentInterval.isNumeric() && fragmentInterval > MediaTime::zero()) {
        // The movie header goes out at once, without samples, so a file cut short anywhere has
        // one; write() cuts each fragment itself.
        av_dict_set(&opts, "movflags", "+empty_moov+default_base_moof+frag_custom", 0);
        fragmented_ = true;
        intervalUs_ = std::max<std::int64_t>(fragmentInterval.convertScale(1000000).value(), 1);
        lastFragment_ = std::chrono::steady_clock::now();
        // A finished fragment must reach the file at once, not wait in the I/O buffer until
        // enough follows to fill it: a still screen compresses so well that a recording killed
        // after minutes would otherwise leave an empty file.
        fmt->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        fmt->flush_packets = 1;
    } else if (optimizeForNetwork) {
        av_dict_set(&opts, "movflags", "+faststart", 0);
    }
    rc = avformat_write_header(fmt, &opts);
    av_dict_free(&opts);
    if (rc < 0)
        throw MediaError(MediaError::Kind::cannotWrite, "the movie file " + name + " could not be started: " + avErrorText(rc), avSystemError(rc));
    if (fragmented_) avio_flush(fmt->pb);
}

void Muxer::write(AVPacket* pkt) {
    std::lock_guard lock(mutex_);
    if (!format_) return;
    auto check = [&](int rc) {
        if (rc < 0)
            throw MediaError(MediaError::Kind::cannotWrite, "could not write the movie file " + quotedName(path_) + ": " + avErrorText(rc), avSystemError(rc));
    };
    if (!fragmented_) {
        check(av_interleaved_write_frame(format_.get(), pkt));
        return;
    }
    // Packets go straight in: the muxer keeps each track's packets until the fragment is cut, so a
    // still screen or a stalled track never holds the others back. A fragment is cut once it spans
    // the interval in media time (a source faster than real time) or in wall-clock time (a live
    // source whose picture stands still or whose sound stalls).
    const std::int64_t at = av_rescale_q(pkt->dts, format_->streams[pkt->stream_index]->time_base, AV_TIME_BASE_Q);
    check(av_write_frame(format_.get(), pkt));
    const auto now = std::chrono::steady_clock::now();
    if (fragmentStart_ == AV_NOPTS_VALUE) fragmentStart_ = at;
    if (now - lastFragment_ >= std::chrono::microseconds(intervalUs_) || at - fragmentStart_ >= intervalUs_) {
        check(av_write_frame(format_.get(), nullptr));  // cuts the fragment and writes it out
        lastFragment_ = now;
        fragmentStart_ = AV_NOPTS_VALUE;
    }
}

void Muxer::close(bool writeTrailer) {
    std::lock_guard lock(mutex_);
    if (!format_) return;
    int rc = 0;
    if (writeTrailer) rc = av_write_trailer(format_.get());
    if (format_->pb != nullptr) avio_flush(format_->pb);
    format_.reset();
    if (rc < 0)
        throw MediaError(MediaError::Kind::cannotWrite, "could not finish the movie file " + quotedName(path_) + ": " + avErrorText(rc), avSystemError(rc));
}

}  // namespace cvl
