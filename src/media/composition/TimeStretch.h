#pragma once
// Changes the length of interleaved float stereo sound at 48 kHz without changing its pitch, for
// the sound of sped-up and slowed-down pieces of a composition.

#include <cstddef>
#include <string>
#include <vector>

#include "media/Ffmpeg.h"
#include "media/FfmpegOnDemand.h"

namespace cvl::detail {

// Both keep the pitch. Measured on a 1 kHz tone (bench_reader): atempo keeps pitch, level, length
// and onset timing exactly at rates 0.25 to 2 and runs 15 to 40 times faster than rubberband, whose
// default (transient-detecting) mode comes out ~1 % flat with 12 % less level at 2x and whose
// smooth mode smears an onset by ~90 ms. Readers use atempo.
enum class StretchMethod {
    // FFmpeg's own WSOLA filter, chained for rates below 0.5 (one link takes 0.5 to 100).
    atempo,
    // Phase-vocoder stretching through FFmpeg's rubberband filter (librubberband), default
    // settings; kept for the benchmark that compares the two.
    rubberband,
};

// The filter text for a tempo change by `rate` (2 = twice as fast, half as long).
std::string stretchFilterText(double rate, StretchMethod method);

class TimeStretcher {
public:
    // rate: source length / output length; must be positive and finite.
    TimeStretcher(double rate, StretchMethod method = StretchMethod::atempo);
    TimeStretcher(const TimeStretcher&) = delete;
    TimeStretcher& operator=(const TimeStretcher&) = delete;

    // Feeds `frames` stereo frames. Output becomes available through take().
    void push(const float* samples, std::size_t frames);
    // No more input: the filter's tail becomes available.
    void finish();
    // Moves up to `frames` stereo frames of output into `out`; returns how many.
    std::size_t take(float* out, std::size_t frames);
    // Output frames ready to take.
    std::size_t available() const { return (ready_.size() - readyRead_) / 2; }
    bool finished() const { return finished_; }

private:
    void drain();

    const ffmpeg::FilterLibrary& lib_ = ffmpeg::filters();  // loaded before anything below is made
    AvFilterGraphPtr graph_;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AvFramePtr frame_;
    std::int64_t pts_ = 0;
    bool finished_ = false;
    std::vector<float> ready_;
    std::size_t readyRead_ = 0;
};

}  // namespace cvl::detail
