// corvella-probe FILE: prints what the media layer reads from a movie file, as JSON.
// Exit status 0 on success, 1 when the file cannot be probed (the message goes to stderr as JSON),
// 2 for bad arguments (the same). Whatever happens, each stream carries one valid JSON object and
// nothing else: the media libraries' own lines are silenced, and bytes of a name that are not
// UTF-8 become U+FFFD.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "media/Asset.h"
#include "media/MediaError.h"
#include "media/MediaLog.h"

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8Length(s, i);
            if (n == 0) {
                out += "\\ufffd";
            } else {
                out.append(s, i, n);
                i += n - 1;
            }
            continue;
        }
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
    cvl::silenceMediaLibraryLogs();
    if (argc != 2) {
        std::cerr << "{\"error\": \"usage: corvella-probe FILE\"}\n";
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
    } catch (const std::exception& e) {
        std::cerr << "{\"error\": " << jsonString(e.what()) << "}\n";
        return 1;
    }
}
