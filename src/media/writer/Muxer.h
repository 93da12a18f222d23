#pragma once
// The movie file itself: an FFmpeg muxer for QuickTime or MPEG-4 that takes encoded packets from
// any number of encoder threads.
//
// Either one movie indexed when the file is finished (optionally with the index in front), or a
// fragmented movie: the header is written at once, every packet goes straight to the muxer, and a
// fragment is cut and written out as soon as a packet arrives once the fragment spans the interval
// in media time or in wall-clock time, so a file cut short anywhere plays up to its last fragment.
//
// Threads: made, given streams and opened by the writer's owner; write() from any thread (it
// serialises); close() from the finishing or cancelling thread. Errors throw MediaError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "media/Ffmpeg.h"
#include "base/MediaError.h"
#include "base/MediaTime.h"
#include "media/WriterSettings.h"

namespace cvl {

class Muxer {
public:
    // Prepares the container; throws when FFmpeg cannot.
    Muxer(const std::filesystem::path& path, FileType fileType);

    // A track for the encoder's output, in the order added.
    AVStream* addStream(const AVCodecContext& encoder, bool hevcTag);
    // Creates the file and writes its header. Fragmented when `fragmentInterval` is a positive
    // time and the file is QuickTime.
    void open(MediaTime fragmentInterval, bool optimizeForNetwork);
    bool fileCreated() const { return fileCreated_; }
    // Whether the movie is written in fragments, which carry no edit list; known once open.
    bool fragmented() const { return fragmented_; }

    // One packet, time stamps already in its stream's time base. Nothing once closed.
    void write(AVPacket* packet);
    // Writes the trailer when asked and closes the file; later writes are ignored.
    void close(bool writeTrailer);

private:
    std::filesystem::path path_;
    FileType fileType_;
    std::mutex mutex_;
    AvOutputFormatPtr format_;
    bool fileCreated_ = false;
    bool fragmented_ = false;
    std::int64_t intervalUs_ = 0;
    std::chrono::steady_clock::time_point lastFragment_;
    std::int64_t fragmentStart_ = AV_NOPTS_VALUE;  // media time (µs) of the fragment's first packet
};

}  // namespace cvl
