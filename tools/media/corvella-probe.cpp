// corvella-probe FILE: prints what the media layer reads from a movie file, as JSON.
// Exit status 0 on success, 1 when the file cannot be probed (the message goes to stderr as JSON).

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "media/Asset.h"
#include "media/MediaError.h"
#include "media/MediaLog.h"

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    std::ostringstream os;
    os.precision(10);
    os << v;
    return os.str();
}

std::string timeJson(const cvl::MediaTime& t) {
    if (!t.isNumeric()) return "null";
    return "{\"value\": " + std::to_string(t.value()) + ", \"timescale\": " + std::to_string(t.timescale()) +
           ", \"seconds\": " + number(t.seconds()) + "}";
}

std::string rangeJson(const cvl::TimeRange& r) {
    if (!r.isValid()) return "null";
    return "{\"start\": " + timeJson(r.start) + ", \"duration\": " + timeJson(r.duration) + "}";
}

}  // namespace

int main(int argc, char** argv) {
    cvl::quietMediaLibraryLogs();
    if (argc != 2) {
        std::cerr << "usage: corvella-probe FILE\n";
        return 2;
    }
    try {
        const auto asset = cvl::Asset::open(argv[1]);
        std::ostringstream os;
        os << "{\n  \"file\": " << jsonString(asset->url().string()) << ",\n";
        os << "  \"format\": " << jsonString(asset->formatName()) << ",\n";
        os << "  \"duration\": " << timeJson(asset->duration()) << ",\n";
        os << "  \"tracks\": [";
        bool first = true;
        for (const auto& t : asset->tracks()) {
            os << (first ? "\n" : ",\n");
            first = false;
            os << "    {\"trackID\": " << t.trackID << ", \"type\": \""
               << (t.mediaType == cvl::MediaType::video ? "video" : "audio")
               << "\", \"timeRange\": " << rangeJson(t.timeRange);
            if (t.mediaType == cvl::MediaType::video) {
                const auto& m = t.preferredTransform;
                os << ", \"naturalSize\": {\"width\": " << number(t.naturalSize.width)
                   << ", \"height\": " << number(t.naturalSize.height) << "}"
                   << ", \"preferredTransform\": [" << number(m.a) << ", " << number(m.b) << ", " << number(m.c) << ", "
                   << number(m.d) << ", " << number(m.tx) << ", " << number(m.ty)
                   << "], \"nominalFrameRate\": " << number(t.nominalFrameRate);
            } else {
                os << ", \"sampleRate\": " << t.sampleRate << ", \"channels\": " << t.channelCount;
            }
            os << "}";
        }
        os << (first ? "]\n}\n" : "\n  ]\n}\n");
        std::cout << os.str();
        return 0;
    } catch (const cvl::MediaError& e) {
        std::cerr << "{\"error\": " << jsonString(e.what()) << "}\n";
        return 1;
    }
}
