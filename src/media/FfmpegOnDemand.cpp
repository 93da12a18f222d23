/*
 * Opens two FFmpeg libraries at run time and fills a table of function pointers from each.
 * filters() and devices() both pass a lambda to once(), which runs it on the first call and keeps
 * either the finished table or the error. Inside the lambda a Loader opens the library and then
 * binds each slot by name, and any failure leaves as a MediaError.
 */
#include "media/FfmpegOnDemand.h"

#include <dlfcn.h>

#include <string>
#include <variant>

#include "base/MediaError.h"

namespace cvl::ffmpeg {

namespace {

#define CVL_STRINGIFY2(x) #x
// The extra level expands the version macro to its number before # quotes it; directly, the
// macro's name would be quoted.
#define CVL_STRINGIFY(x) CVL_STRINGIFY2(x)

// The table, or why it could not be made; kept for the process's life, as is the library.
template <class Table>
using Loaded = std::variant<Table, MediaError>;

class Loader {
public:
    // The library by the major version the headers were built against, as the linker would have
    // named it.
    Loader(const char* soname, MediaError::Kind kind) : soname_(soname), kind_(kind) {}

    void* open() {
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the
        // load instead of a later call.
        void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) fail(::dlerror());
        return handle;
    }

    template <class Fn>
    void bind(void* handle, Fn& slot, const char* name) {
        void* symbol = ::dlsym(handle, name);
        if (symbol == nullptr) fail(std::string(name) + " is missing");
        // The cast checks nothing: the slot's type comes from the headers, so it fits only a
        // library of the same major version.
        slot = reinterpret_cast<Fn>(symbol);
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw MediaError(kind_, std::string(soname_) + " could not be loaded: " + why);
    }

private:
    const char* soname_;
    MediaError::Kind kind_;
};

template <class Table, class Make>
const Table& once(Make make) {
    // Each lambda has its own type and so its own static, whose initialisation the language runs
    // once even when threads race. Returning the error as a value completes that initialisation;
    // an escaping exception would make the next call load again.
    static const Loaded<Table> loaded = [&]() -> Loaded<Table> {
        try {
            return make();
        } catch (const MediaError& e) {
            return e;
        }
    }();
    if (const auto* error = std::get_if<MediaError>(&loaded)) throw *error;
    return std::get<Table>(loaded);
}

}  // namespace

const FilterLibrary& filters() {
    return once<FilterLibrary>([] {
        Loader l("libavfilter.so." CVL_STRINGIFY(LIBAVFILTER_VERSION_MAJOR),
                                MediaError::Kind::cannotDecode);
        void* h = l.open();
        FilterLibrary t{};
        l.bind(h, t.graph_alloc, "avfilter_graph_alloc");
        l.bind(h, t.graph_free, "avfilter_graph_free");
        l.bind(h, t.graph_create_filter, "avfilter_graph_create_filter");
        l.bind(h, t.graph_parse_ptr, "avfilter_graph_parse_ptr");
        l.bind(h, t.graph_config, "avfilter_graph_config");
        l.bind(h, t.get_by_name, "avfilter_get_by_name");
        l.bind(h, t.inout_alloc, "avfilter_inout_alloc");
        l.bind(h, t.inout_free, "avfilter_inout_free");
        l.bind(h, t.buffersrc_add_frame_flags, "av_buffersrc_add_frame_flags");
        l.bind(h, t.buffersink_get_frame, "av_buffersink_get_frame");
        return t;
    });
}

const DeviceLibrary& devices() {
    return once<DeviceLibrary>([] {
        Loader l("libavdevice.so." CVL_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), MediaError::Kind::noDevice);
        void* h = l.open();
        DeviceLibrary t{};
        l.bind(h, t.register_all, "avdevice_register_all");
        l.bind(h, t.list_input_sources, "avdevice_list_input_sources");
        l.bind(h, t.free_list_devices, "avdevice_free_list_devices");
        // Runs before the table is stored, so no caller gets it with the devices unregistered.
        t.register_all();
        return t;
    });
}

}  // namespace cvl::ffmpeg
