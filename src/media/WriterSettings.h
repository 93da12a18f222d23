#pragma once
// What a movie writer is asked to make: the file type and each track's settings, apart from the
// writer itself (media/AssetWriter.h), so that the parts of the writer (media/writer/) and its
// callers can name them without the writer.

#include <cstdint>
#include <string>

namespace cvl {

enum class FileType {
    quickTimeMovie,  // .mov
    mpeg4,           // .mp4
};

enum class VideoCodec { h264, hevc };

struct VideoSettings {
    VideoCodec codec = VideoCodec::h264;
    int width = 0;  // encoded size; frames of another size are scaled to it
    int height = 0;
    std::int64_t averageBitRate = 0;  // bits per second; 0 lets the encoder choose
    int expectedFrameRate = 30;       // frames per second the source is expected to deliver
    int maxKeyFrameInterval = 0;      // frames; 0 lets the encoder choose
    // How long the movie will be, in seconds, when its owner knows (an export); 0 when not. An
    // offline HEVC input gives its first second more than the average rate and takes it back from
    // the rest, so the whole file stays within averageBitRate.
    double expectedDuration = 0;
    // The encoder's preset (libx264/libx265 names); empty: videoEncoderPreset's. Only benchmarks set
    // it, to time another preset on the same path as the ffmpeg tool at that preset.
    std::string preset = {};
    // H.264 is always High profile with the level chosen automatically from size and rate; HEVC is
    // Main profile, tagged 'hvc1' so that common players accept it.
};

struct AudioSettings {
    int sampleRate = 48000;
    int channels = 2;               // 1 or 2
    std::int64_t bitRate = 160000;  // bits per second
};

// The encoder preset (libx264/libx265 names) an input uses, so benchmarks can run other tools at the
// same settings. Real-time inputs take a preset that keeps up with 1080p60 on two cores and have no
// B-frames; the others favour quality and stay faster than real time at 1080p30.
const char* videoEncoderPreset(VideoCodec codec, bool realTime);

}  // namespace cvl
