// corvella-probe FILE: prints what the media layer reads from a movie file, as JSON.
// Exit status 0 on success, 1 when the file cannot be probed (the message goes to stderr as JSON),
// 2 for bad arguments (the same). Whatever happens, each stream carries one valid JSON object and
// nothing else: the media libraries' own lines are silenced, and bytes of a name that are not
// UTF-8 become U+FFFD.

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "media/Asset.h"
#include "base/JsonWriter.h"
#include "base/MediaError.h"
#include "media/MediaLog.h"

namespace {

void writeTime(cvl::JsonWriter& j, const cvl::MediaTime& t) {
    if (!t.isNumeric()) {
        j.null();
        return;
    }
    j.beginObject()
        .key("value")
        .value(std::int64_t(t.value()))
        .key("timescale")
        .value(std::int64_t(t.timescale()))
        .key("seconds")
        .value(t.seconds())
        .endObject();
}

void writeRange(cvl::JsonWriter& j, const cvl::TimeRange& r) {
    if (!r.isValid()) {
        j.null();
        return;
    }
    j.beginObject();
    writeTime(j.key("start"), r.start);
    writeTime(j.key("duration"), r.duration);
    j.endObject();
}

// What goes to stderr when the file cannot be probed: {"error": "..."}.
std::string errorJson(std::string_view message) {
    cvl::JsonWriter j;
    j.beginObject().key("error").value(message).endObject();
    return j.take();
}

}  // namespace

int main(int argc, char** argv) {
    cvl::silenceMediaLibraryLogs();
    if (argc != 2) {
        std::cerr << errorJson("usage: corvella-probe FILE") << "\n";
        return 2;
    }
    try {
        const auto asset = cvl::Asset::open(argv[1]);
        cvl::JsonWriter j(2);
        j.beginObject().key("file").value(asset->path().string()).key("format").value(asset->formatName());
        writeTime(j.key("duration"), asset->duration());
        j.key("tracks").beginArray();
        for (const auto& t : asset->tracks()) {
            const bool video = t.mediaType == cvl::MediaType::video;
            j.beginObject().key("trackID").value(std::int64_t(t.trackID)).key("type").value(video ? "video" : "audio");
            writeRange(j.key("timeRange"), t.timeRange);
            if (video) {
                const auto& m = t.preferredTransform;
                j.key("naturalSize")
                    .beginObject()
                    .key("width")
                    .value(double(t.naturalSize.width))
                    .key("height")
                    .value(double(t.naturalSize.height))
                    .endObject();
                j.key("preferredTransform").beginArray();
                for (double v : {m.a, m.b, m.c, m.d, m.tx, m.ty}) j.value(v);
                j.endArray().key("nominalFrameRate").value(double(t.nominalFrameRate));
            } else {
                j.key("sampleRate").value(std::int64_t(t.sampleRate)).key("channels").value(std::int64_t(t.channelCount));
            }
            j.endObject();
        }
        j.endArray().endObject();
        std::cout << j.text() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << errorJson(e.what()) << "\n";
        return 1;
    }
}
