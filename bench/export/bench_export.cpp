// Wall time of a whole MP4 export (decode, compositor, H.264 encode, AAC sound, fast start) beside
// the ffmpeg command line that does only decode + scale + pad + encode with the same encoder
// settings, on the same generated recording and machine. The ratio is the figure.
//
//   bench_export [--seconds 60] [--source-fps 30] [--width 2880 --height 1800] [--keep]
//
// The recording is generated first (lavfi test pattern, a sine tone, pointer samples and clicks)
// into a temporary project folder that is removed afterwards unless --keep is given.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "export/ExportFolder.h"
#include "export/ExportJob.h"
#include "model/Layout.h"
#include "model/ProjectJson.h"

namespace {

namespace fs = std::filesystem;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int even(double v) { return static_cast<int>(std::lround(v / 2)) * 2; }

}  // namespace

int main(int argc, char** argv) {
    double length = 60;
    int sourceFps = 30;
    int width = 2880, height = 1800;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue)
            length = std::atof(argv[++i]);
        else if (a == "--source-fps" && hasValue)
            sourceFps = std::atoi(argv[++i]);
        else if (a == "--width" && hasValue)
            width = std::atoi(argv[++i]);
        else if (a == "--height" && hasValue)
            height = std::atoi(argv[++i]);
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_export [--seconds S] [--source-fps N] [--width W --height H] [--keep]\n");
            return 2;
        }
    }

    const fs::path folder = fs::temp_directory_path() / ("cvl-bench-export-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::printf("recording: %dx%d, %d fps, %.0f s, H.264 + AAC, in %s\n", width, height, sourceFps, length,
                folder.c_str());
    std::fflush(stdout);

    auto t = std::chrono::steady_clock::now();
    const std::string generate =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=" + std::to_string(sourceFps) + ":duration=" + std::to_string(length) +
        " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(length) +
        " -map 0:v -map 1:a -c:v libx264 -preset ultrafast -crf 20 -pix_fmt yuv420p -g " +
        std::to_string(2 * sourceFps) + " -c:a aac -b:a 128k -ac 2 '" + (folder / "screen.mov").string() + "'";
    if (std::system(generate.c_str()) != 0) {
        std::fprintf(stderr, "could not generate the recording\n");
        return 1;
    }
    std::printf("generated in %.1f s\n", seconds(t));

    cvl::Project project;
    project.name = "Benchmark";
    project.meta.width = width;
    project.meta.height = height;
    project.meta.duration = length;
    project.meta.fps = sourceFps;
    project.meta.hasAudio = true;
    for (int i = 0; i <= int(length * 60); ++i) {
        const double s = i / 60.0;
        project.meta.cursor.push_back({s, 0.5 + 0.4 * std::sin(s), 0.5 + 0.4 * std::cos(s * 0.7)});
    }
    for (double s = 1; s < length; s += 5) {
        cvl::ClickEvent click;
        click.t = s;
        project.meta.clicks.push_back(click);
    }
    std::ofstream(folder / "project.json") << cvl::encodeProject(project);

    // Ours: 1080p30 H.264 with sound, exactly as the export panel's defaults.
    cvl::ExportOptions options;
    const cvl::Layout::Size size = cvl::Layout::outputSize(project.edit.aspect, 1080);
    const fs::path ours = folder / "corvella.mp4";
    t = std::chrono::steady_clock::now();
    try {
        cvl::ExportJob job;
        job.run(project, folder, options, ours, nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export failed: %s\n", e.what());
        return 1;
    }
    const double oursSeconds = seconds(t);

    // ffmpeg: the recording scaled into the same padded rectangle and encoded with the same settings
    // (libx264 medium, High profile, the same average bit rate and key-frame interval, AAC 160 kb/s,
    // fast start).
    const cvl::Layout::Rect video = cvl::Layout::videoRect(size, {double(width), double(height)}, project.edit.padding);
    const std::int64_t bitRate =
        cvl::ExportJob::averageBitRate(int(size.width), int(size.height), options.fps, options.codec);
    const fs::path theirs = folder / "ffmpeg.mp4";
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                                (folder / "screen.mov").string() + "' -vf 'scale=" + std::to_string(even(video.width)) +
                                ":" + std::to_string(even(video.height)) + ",pad=" + std::to_string(int(size.width)) +
                                ":" + std::to_string(int(size.height)) + ":(ow-iw)/2:(oh-ih)/2' -r " +
                                std::to_string(options.fps) + " -c:v libx264 -preset medium -profile:v high -b:v " +
                                std::to_string(bitRate) + " -g " + std::to_string(2 * options.fps) +
                                " -pix_fmt yuv420p -c:a aac -b:a 160k -ar 48000 -ac 2 -movflags +faststart '" +
                                theirs.string() + "'";
    t = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double theirSeconds = seconds(t);
    if (rc != 0) std::fprintf(stderr, "the ffmpeg command failed (%d)\n", rc);

    const double frames = length * double(options.fps);
    std::printf("corvella export: %.2f s wall (%.1f frames/s), %s\n", oursSeconds, frames / oursSeconds,
                cvl::fileSizeText(ours).c_str());
    std::printf("ffmpeg:          %.2f s wall (%.1f frames/s), %s\n", theirSeconds, frames / theirSeconds,
                cvl::fileSizeText(theirs).c_str());
    std::printf("ratio corvella / ffmpeg: %.2f\n", oursSeconds / theirSeconds);
    std::printf("ffmpeg command: %s\n", command.c_str());

    if (!keep) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return 0;
}
