#pragma once
// Asks Debian's ffprobe what a movie holds, so tests check written files with a tool of their own.
//
//   probeMovie(file)        every stream, as ffprobe names its fields (codec_type, codec_name,
//                           profile, width, height, avg_frame_rate, r_frame_rate, duration,
//                           nb_frames, sample_rate, channels, start_time), plus "format.duration"
//                           and "format.nb_streams" in every map; with countFrames also
//                           nb_read_frames (frames decoded). Empty when ffprobe cannot read the file.
//   ffprobeVideo(file)      the first video stream's codec_name, width, height and nb_read_frames,
//                           with the file's duration and nb_streams. Empty map when unreadable.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace cvl::test {

using ProbedStream = std::map<std::string, std::string>;

// `p` in single quotes for the shell, quotes inside it included.
inline std::string shellQuote(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline std::vector<ProbedStream> probeMovie(const std::filesystem::path& file, bool countFrames = false) {
    std::vector<ProbedStream> streams;
    const std::string cmd = std::string("ffprobe -v error ") + (countFrames ? "-count_frames " : "") +
                            "-show_entries format=duration,nb_streams:stream=codec_type,codec_name,profile,"
                            "width,height,avg_frame_rate,r_frame_rate,duration,nb_frames,sample_rate,channels,"
                            "start_time" +
                            (countFrames ? ",nb_read_frames" : "") + " -of default=nw=0 " + shellQuote(file) +
                            " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return streams;
    ProbedStream format;
    enum { none, stream, container } section = none;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s == "[STREAM]") {
            streams.emplace_back();
            section = stream;
        } else if (s == "[FORMAT]") {
            section = container;
        } else if (s.starts_with("[/")) {
            section = none;
        } else if (const auto eq = s.find('='); eq != std::string::npos) {
            if (section == stream)
                streams.back()[s.substr(0, eq)] = s.substr(eq + 1);
            else if (section == container)
                format["format." + s.substr(0, eq)] = s.substr(eq + 1);
        }
    }
    ::pclose(p);
    for (auto& each : streams) each.insert(format.begin(), format.end());
    return streams;
}

inline int countStreams(const std::vector<ProbedStream>& streams, const std::string& type) {
    int n = 0;
    for (const auto& s : streams)
        if (s.count("codec_type") && s.at("codec_type") == type) ++n;
    return n;
}

inline std::map<std::string, std::string> ffprobeVideo(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    for (const ProbedStream& s : probeMovie(file, true)) {
        if (!s.count("codec_type") || s.at("codec_type") != "video") continue;
        for (const char* key : {"codec_name", "width", "height", "nb_read_frames"})
            if (s.count(key)) out[key] = s.at(key);
        out["duration"] = s.at("format.duration");
        out["nb_streams"] = s.at("format.nb_streams");
        break;
    }
    return out;
}

}  // namespace cvl::test
