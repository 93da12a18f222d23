#pragma once
// A project folder made at test time, as a recording leaves it: "screen.mov" (test pattern video
// with any number of sine-tone sound tracks), optionally "webcam.mov" with its start offset,
// pointer samples and clicks, and "project.json". The movies are generated with Debian's ffmpeg
// command-line tool, kept small, and made once per test run (support/SharedMedia.h): each folder
// gets its own copy.
//
//   test::ProjectFolder folder;
//   ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(4).sound({4, 3}).webcam(3, 0.5)));
//   folder.project.edit.trimStart = 0.5;   // then pass folder.project and folder.path()
//
// Also: moovBeforeMdat() tells whether an MP4's index lies before its media; support/Ffprobe.h
// (included) reads a movie's streams.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/Project.h"
#include "model/ProjectJson.h"
#include "support/Ffprobe.h"
#include "support/SharedMedia.h"
#include "support/TempFolder.h"

namespace cvl::test {

struct RecordingSpec {
    int width = 320;
    int height = 200;
    int fps = 30;
    double seconds = 4;
    // One sound track per entry, each that many seconds long (a 440 Hz tone, then 660, 880, ...);
    // empty: a movie without sound.
    std::vector<double> audioSeconds{4, 4};
    // The webcam movie's length; absent: no webcam file.
    std::optional<double> webcamSeconds;
    double webcamOffset = 0;  // recording time at which the webcam starts
    std::string videoCodec = "libx264";
    int keyInterval = 30;

    // Chained setters, so a test names only what it changes.
    RecordingSpec& lasting(double s) {
        seconds = s;
        return *this;
    }
    RecordingSpec& size(int w, int h) {
        width = w;
        height = h;
        return *this;
    }
    RecordingSpec& sound(std::vector<double> tracks) {
        audioSeconds = std::move(tracks);
        return *this;
    }
    RecordingSpec& webcam(double length, double offset = 0) {
        webcamSeconds = length;
        webcamOffset = offset;
        return *this;
    }
};

inline bool runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The ffmpeg command line of the screen movie, all but the output file: the lavfi test pattern
// plus the sound tracks, H.264 (or the given codec) in QuickTime, as the recorder writes it.
inline std::string screenMovieCommand(const RecordingSpec& s) {
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(s.width) + "x" +
        std::to_string(s.height) + ":rate=" + std::to_string(s.fps) + ":duration=" + std::to_string(s.seconds);
    for (std::size_t i = 0; i < s.audioSeconds.size(); ++i) {
        cmd += " -f lavfi -i sine=frequency=" + std::to_string(440 + 220 * i) +
               ":sample_rate=48000:duration=" + std::to_string(s.audioSeconds[i]);
    }
    cmd += " -map 0:v";
    for (std::size_t i = 0; i < s.audioSeconds.size(); ++i) cmd += " -map " + std::to_string(i + 1) + ":a";
    cmd += " -c:v " + s.videoCodec + " -preset ultrafast -pix_fmt yuv420p -g " + std::to_string(s.keyInterval);
    if (!s.audioSeconds.empty()) cmd += " -c:a aac -b:a 96k -ac 2";
    return cmd;
}

inline bool makeScreenMovie(const std::filesystem::path& file, const RecordingSpec& s) {
    return runQuietly(screenMovieCommand(s) + " " + shellQuote(file));
}

inline std::string webcamMovieCommand(double seconds) {
    return "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=30:duration=" +
           std::to_string(seconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30";
}

inline bool makeWebcamMovie(const std::filesystem::path& file, double seconds) {
    return runQuietly(webcamMovieCommand(seconds) + " " + shellQuote(file));
}

// The same movies made once per test run in the shared folder (support/SharedMedia.h): copy them
// before changing them. Empty when they could not be made.
inline std::filesystem::path sharedScreenMovie(const RecordingSpec& s) {
    return sharedFile("screen", "mov", screenMovieCommand(s),
                      [&](const std::filesystem::path& file) { return makeScreenMovie(file, s); });
}

inline std::filesystem::path sharedWebcamMovie(double seconds) {
    return sharedFile("webcam", "mov", webcamMovieCommand(seconds),
                      [&](const std::filesystem::path& file) { return makeWebcamMovie(file, seconds); });
}

// A copy of a shared movie at `to`; false when there is none.
inline bool copyShared(const std::filesystem::path& shared, const std::filesystem::path& to) {
    std::error_code error;
    return !shared.empty() &&
           std::filesystem::copy_file(shared, to, std::filesystem::copy_options::overwrite_existing, error);
}

class ProjectFolder {
public:
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

    // Writes the movies and fills `project` to match them: pointer samples moving across the frame
    // at 60 Hz, a click every second, default edit settings. Saves project.json. False when a
    // movie could not be made.
    bool make(const RecordingSpec& spec) {
        return make(spec, [&](const std::filesystem::path& to) { return copyShared(sharedScreenMovie(spec), to); });
    }
    // The same with the screen movie written by `screen` (given where), for pictures of the test's
    // own; the movie must have the size, rate and sound asked for.
    bool make(const RecordingSpec& spec, const std::function<bool(const std::filesystem::path&)>& screen) {
        if (!screen(path() / "screen.mov")) return false;
        Project p;
        p.name = "Test recording";
        p.meta.videoFile = "screen.mov";
        p.meta.width = spec.width;
        p.meta.height = spec.height;
        p.meta.duration = spec.seconds;
        p.meta.fps = spec.fps;
        p.meta.hasAudio = !spec.audioSeconds.empty();
        for (int i = 0; i <= int(spec.seconds * 60); ++i) {
            const double t = i / 60.0;
            p.meta.cursor.push_back({t, 0.1 + 0.8 * t / spec.seconds, 0.3 + 0.4 * t / spec.seconds});
        }
        for (double t = 0.5; t < spec.seconds; t += 1.0) {
            ClickEvent click;
            click.t = t;
            click.x = 0.1 + 0.8 * t / spec.seconds;
            click.y = 0.5;
            p.meta.clicks.push_back(click);
        }
        if (spec.webcamSeconds) {
            if (!copyShared(sharedWebcamMovie(*spec.webcamSeconds), path() / "webcam.mov")) return false;
            p.meta.webcamFile = "webcam.mov";
            p.meta.webcamOffset = spec.webcamOffset;
        }
        project = p;
        save();
        return true;
    }

    void save() const { std::ofstream(path() / "project.json", std::ios::trunc) << encodeProject(project); }

    Project project;

private:
    TempFolder folder_{"cvl-project"};
};

// Whether the MP4's top-level "moov" box comes before its "mdat" box (index at the front).
inline bool moovBeforeMdat(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::uint64_t offset = 0;
    const std::uint64_t size = std::filesystem::file_size(file);
    while (offset + 8 <= size) {
        unsigned char header[16];
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(header), 8)) return false;
        std::uint64_t boxSize = (std::uint64_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        const std::string type(reinterpret_cast<char*>(header) + 4, 4);
        if (boxSize == 1) {
            if (!in.read(reinterpret_cast<char*>(header) + 8, 8)) return false;
            boxSize = 0;
            for (int i = 8; i < 16; ++i) boxSize = (boxSize << 8) | header[i];
        }
        if (type == "moov") return true;
        if (type == "mdat") return false;
        if (boxSize < 8) return false;
        offset += boxSize;
    }
    return false;
}

}  // namespace cvl::test
