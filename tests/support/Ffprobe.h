#pragma once
// Asks Debian's ffprobe about the first video stream of a movie: codec_name, width, height,
// nb_read_frames (frames decoded), and the file's duration and nb_streams. Empty map when ffprobe
// cannot read the file.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace cvl::test {

inline std::map<std::string, std::string> ffprobeVideo(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=codec_name,width,height,nb_read_frames:format=duration,nb_streams "
                      "-of default=nw=1 '" + file.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        auto eq = s.find('=');
        if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    ::pclose(p);
    return out;
}

}  // namespace cvl::test
