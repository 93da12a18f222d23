/*
 * Runs interleaved stereo float sound through an FFmpeg filter graph and queues the tempo-changed
 * result. The constructor builds the graph once: abuffer, the filters named by
 * stretchFilterText(), abuffersink. push() copies samples in and finish() signals the end, so it
 * comes after the last push(); both call drain(), which moves the graph's output into ready_.
 * take() copies from there and may be called between pushes. Input and output share frame_.
 */
#include "media/composition/TimeStretch.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/MediaError.h"

namespace cvl::detail {

namespace {
constexpr int kRate = 48000;
constexpr std::size_t kChunk = 4096;
}  // namespace

// The links' tempos multiply to `rate`: 0.2 gives atempo=0.5,atempo=0.5,atempo=0.8, and 250 gives
// atempo=100,atempo=2.5. `rate` must be positive and finite: 0 would never leave the first loop,
// nor infinity the second.
std::string stretchFilterText(double rate, StretchMethod method) {
    char text[64];
    if (method == StretchMethod::rubberband) {
        std::snprintf(text, sizeof text, "rubberband=tempo=%.9g", rate);
        return text;
    }
    // One atempo link takes 0.5 to 100; rates outside are a chain of links and a remainder.
    std::string chain;
    double left = rate;
    while (left < 0.5) {
        chain += "atempo=0.5,";
        left /= 0.5;
    }
    while (left > 100) {
        chain += "atempo=100,";
        left /= 100;
    }
    std::snprintf(text, sizeof text, "atempo=%.9g", left);
    return chain + text;
}

TimeStretcher::TimeStretcher(double rate, StretchMethod method) : frame_(makeFrame()) {
    // Written as !(rate > 0) so that NaN, which fails the comparison, is refused too.
    if (!(rate > 0) || !std::isfinite(rate)) throw MediaError(MediaError::Kind::cannotDecode, "invalid tempo for stretching sound");
    graph_.reset(lib_.graph_alloc());
    if (!graph_) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a sound filter");
    // One thread: the graph is tiny and readers already run one per output.
    graph_->nb_threads = 1;

    char args[160];
    std::snprintf(args, sizeof args, "time_base=1/%d:sample_rate=%d:sample_fmt=flt:channel_layout=stereo", kRate,
                  kRate);
    avCheck(lib_.graph_create_filter(&source_, lib_.get_by_name("abuffer"), "in", args, nullptr, graph_.get()),
            "could not set up the sound filter input");
    avCheck(lib_.graph_create_filter(&sink_, lib_.get_by_name("abuffersink"), "out", nullptr, nullptr,
                                         graph_.get()),
            "could not set up the sound filter output");
    // drain() reads plane 0 as interleaved stereo floats, so the sink is held to that format, rate
    // and layout before the graph is configured.
    const enum AVSampleFormat formats[] = {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE};
    avCheck(av_opt_set_int_list(sink_, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN),
            "could not set up the sound filter output");
    const int rates[] = {kRate, -1};
    avCheck(av_opt_set_int_list(sink_, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN),
            "could not set up the sound filter output");
    avCheck(av_opt_set(sink_, "ch_layouts", "stereo", AV_OPT_SEARCH_CHILDREN),
            "could not set up the sound filter output");

    AVFilterInOut* outputs = lib_.inout_alloc();
    AVFilterInOut* inputs = lib_.inout_alloc();
    if (outputs == nullptr || inputs == nullptr) {
        lib_.inout_free(&outputs);
        lib_.inout_free(&inputs);
        throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a sound filter");
    }
    // The names are seen from the parsed text: its open input "in" is fed by source_'s output, and
    // its open output "out" leads to sink_'s input.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    const std::string text = stretchFilterText(rate, method);
    const int parsed = lib_.graph_parse_ptr(graph_.get(), text.c_str(), &inputs, &outputs, nullptr);
    // Parsing may have changed both lists; what is left is freed before avCheck can throw.
    lib_.inout_free(&outputs);
    lib_.inout_free(&inputs);
    avCheck(parsed, "could not set up the sound stretching filter \"" + text + "\"");
    avCheck(lib_.graph_config(graph_.get(), nullptr), "could not set up the sound stretching filter");
}

void TimeStretcher::push(const float* samples, std::size_t frames) {
    while (frames > 0) {
        const std::size_t n = std::min(frames, kChunk);
        av_frame_unref(frame_.get());
        frame_->format = AV_SAMPLE_FMT_FLT;
        frame_->sample_rate = kRate;
        frame_->nb_samples = int(n);
        frame_->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
        frame_->pts = pts_;
        avCheck(av_frame_get_buffer(frame_.get(), 0), "out of memory for sound");
        std::memcpy(frame_->data[0], samples, n * 2 * sizeof(float));
        // With no flags the source takes over the frame's reference, which leaves frame_ free to
        // receive output in drain().
        avCheck(lib_.buffersrc_add_frame_flags(source_, frame_.get(), 0), "could not stretch the sound");
        // The time base is 1/48000, so timestamps count frames: after one full chunk the next
        // starts at 4096.
        pts_ += std::int64_t(n);
        samples += n * 2;
        frames -= n;
        drain();
    }
}

void TimeStretcher::finish() {
    if (finished_) return;
    // Set before the flush, so the end is signalled once even if that throws.
    finished_ = true;
    avCheck(lib_.buffersrc_add_frame_flags(source_, nullptr, 0), "could not stretch the sound");
    drain();
}

void TimeStretcher::drain() {
    // Read floats are erased once they fill half the buffer, which avoids shifting the rest on
    // every call: of 1000 floats, 500 read triggers it, 499 does not.
    if (readyRead_ > 0 && readyRead_ * 2 >= ready_.size()) {
        ready_.erase(ready_.begin(), ready_.begin() + std::ptrdiff_t(readyRead_));
        readyRead_ = 0;
    }
    for (;;) {
        av_frame_unref(frame_.get());
        const int got = lib_.buffersink_get_frame(sink_, frame_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        avCheck(got, "could not stretch the sound");
        const float* data = reinterpret_cast<const float*>(frame_->data[0]);
        ready_.insert(ready_.end(), data, data + std::size_t(frame_->nb_samples) * 2);
    }
    av_frame_unref(frame_.get());
}

std::size_t TimeStretcher::take(float* out, std::size_t frames) {
    const std::size_t n = std::min(frames, available());
    // Nothing ready (a very short stretch can give nothing at all): the buffer may not even exist.
    if (n == 0) return 0;
    std::memcpy(out, ready_.data() + readyRead_, n * 2 * sizeof(float));
    readyRead_ += n * 2;
    return n;
}

}  // namespace cvl::detail
