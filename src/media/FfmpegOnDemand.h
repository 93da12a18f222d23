#pragma once
// libavfilter and libavdevice, loaded the first time something needs them. Together they pull in
// some eighty libraries (speech synthesis, SDL, Vulkan, ...) whose loading cost every process 50 ms
// at start, the application's launch included, while only a speed change's sound stretching and
// the webcam use them. The rest of FFmpeg is linked as usual.
//
// Each table is loaded once, on any thread; a library that cannot be loaded throws MediaError
// (noDevice for the devices, cannotDecode for the filters) each time it is asked for.

#include <memory>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace cvl::ffmpeg {

struct FilterLibrary {
    decltype(&avfilter_graph_alloc) graph_alloc;
    decltype(&avfilter_graph_free) graph_free;
    decltype(&avfilter_graph_create_filter) graph_create_filter;
    decltype(&avfilter_graph_parse_ptr) graph_parse_ptr;
    decltype(&avfilter_graph_config) graph_config;
    decltype(&avfilter_get_by_name) get_by_name;
    decltype(&avfilter_inout_alloc) inout_alloc;
    decltype(&avfilter_inout_free) inout_free;
    decltype(&av_buffersrc_add_frame_flags) buffersrc_add_frame_flags;
    decltype(&av_buffersink_get_frame) buffersink_get_frame;
};

struct DeviceLibrary {
    decltype(&avdevice_register_all) register_all;
    decltype(&avdevice_list_input_sources) list_input_sources;
    decltype(&avdevice_free_list_devices) free_list_devices;
};

const FilterLibrary& filters();
// Loaded and with its devices registered, so av_find_input_format finds "v4l2" and "lavfi".
const DeviceLibrary& devices();

}  // namespace cvl::ffmpeg

namespace cvl {

// The filter graph's owner; only a graph already made through ffmpeg::filters() is ever freed.
struct AvFilterGraphFree {
    void operator()(AVFilterGraph* graph) const { ffmpeg::filters().graph_free(&graph); }
};
using AvFilterGraphPtr = std::unique_ptr<AVFilterGraph, AvFilterGraphFree>;

}  // namespace cvl
