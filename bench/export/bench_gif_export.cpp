// Figures for the GIF export: a generated 60-second, 2880 × 1800, 30 fps recording exported to a
// GIF through ExportJob (composition, compositor, colour reduction, writing), beside the ffmpeg
// tool's two-pass palettegen/paletteuse at the same GIF size and frame rate: wall time and file
// size. The recording is made once with the ffmpeg tool and kept in the temporary folder.
// Usage: bench_gif_export [long side, default 480] [GIF frames per second, default 10] [ours: skip ffmpeg]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export/ExportJob.h"
#include "model/Layout.h"

using namespace cvl;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

double megabytes(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0.0 : static_cast<double>(size) / 1e6;
}

int framesIn(const fs::path& gif) {
    const std::string cmd =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
        gif.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    ::pclose(p);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t longSide = argc > 1 ? std::atoll(argv[1]) : 480;
    const std::int64_t fps = argc > 2 ? std::atoll(argv[2]) : 10;
    const bool oursOnly = argc > 3 && std::string(argv[3]) == "ours";

    const fs::path work = fs::temp_directory_path() / "cvl-bench-gif";
    fs::create_directories(work);
    const fs::path folder = work / "project";
    fs::create_directories(folder);
    const fs::path movie = folder / "screen.mov";

    if (!fs::exists(movie)) {
        std::printf("making the 60 s 2880x1800 30 fps recording (once)...\n");
        std::fflush(stdout);
        const auto t = Clock::now();
        // A screen-like picture: still colour bars and texts with a moving bar and a counter.
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi "
            "-i testsrc=size=2880x1800:rate=30:duration=60 -c:v libx264 -preset ultrafast "
            "-crf 18 -pix_fmt yuv420p -g 60 '" +
            (work / "making.mov").string() + "'";
        if (!run(cmd)) {
            std::fprintf(stderr, "the ffmpeg tool could not make the recording\n");
            return 1;
        }
        fs::rename(work / "making.mov", movie);
        std::printf("  made in %.1f s\n", since(t));
    }

    Project project;
    project.name = "Bench";
    project.meta.videoFile = "screen.mov";
    project.meta.width = 2880;
    project.meta.height = 1800;
    project.meta.duration = 60;
    project.meta.fps = 30;
    project.meta.source = RecordingSource::imported;
    project.edit.showCursor = false;

    ExportOptions options;
    options.format = ExportOptions::Format::gif;
    options.gifLongSide = longSide;
    options.gifFPS = fps;
    const Layout::Size size = Layout::gifSize(project.edit.aspect, longSide);
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    std::printf("GIF %dx%d at %lld fps from 60 s of 2880x1800 at 30 fps\n", w, h, static_cast<long long>(fps));

    const fs::path ours = work / "ours.gif";
    {
        ExportJob job;
        const auto t = Clock::now();
        try {
            job.run(project, folder, options, ours, {});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "export failed: %s\n", e.what());
            return 1;
        }
        const double seconds = since(t);
        std::printf("  ExportJob (compositor + libimagequant + giflib):   %6.1f s  %7.2f MB  %d frames\n", seconds,
                    megabytes(ours), framesIn(ours));
    }

    if (oursOnly) return 0;

    // The ffmpeg tool over the same recording, scaled straight to the GIF size (no background,
    // padding or corners), with its usual two recipes.
    struct Recipe {
        const char* name;
        const char* palettegen;
        const char* paletteuse;
    };
    const Recipe recipes[] = {
        {"ffmpeg palettegen/paletteuse (defaults)", "palettegen", "paletteuse"},
        {"ffmpeg palettegen=stats_mode=diff/paletteuse=diff_mode=rectangle", "palettegen=stats_mode=diff",
         "paletteuse=diff_mode=rectangle"},
    };
    for (const Recipe& r : recipes) {
        const fs::path theirs = work / "ffmpeg.gif";
        const std::string filter = "fps=" + std::to_string(fps) + ",scale=" + std::to_string(w) + ":" +
                                   std::to_string(h) + ":flags=lanczos,split[a][b];[a]" + r.palettegen + "[p];[b][p]" +
                                   r.paletteuse;
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + movie.string() +
                                "' -filter_complex \"" + filter + "\" -loop 0 '" + theirs.string() + "'";
        const auto t = Clock::now();
        if (!run(cmd)) {
            std::fprintf(stderr, "the ffmpeg tool failed: %s\n", cmd.c_str());
            continue;
        }
        const double seconds = since(t);
        std::printf("  %-66s %6.1f s  %7.2f MB  %d frames\n", r.name, seconds, megabytes(theirs), framesIn(theirs));
    }
    return 0;
}
