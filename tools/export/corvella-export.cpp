// Exports a project folder without any user interface, for tests and benchmarks:
//
//   corvella-export PROJECT_FOLDER OUTPUT_FILE [--format mp4|gif] [--codec h264|hevc]
//                   [--resolution 720|1080|2160] [--fps N] [--gif-long-side N] [--gif-fps N]
//
// Reads PROJECT_FOLDER/project.json, writes OUTPUT_FILE (replacing it), reports progress on
// stderr. Exit status 0 on success; 1 with the error's text on failure; 2 for bad arguments; 130
// when stopped by SIGINT or SIGTERM, which stop the export and leave no partial file.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "export/ExportFolder.h"
#include "export/ExportJob.h"
#include "media/MediaLog.h"
#include "model/ProjectJson.h"

namespace {

using cvl::ExportOptions;

int usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "corvella-export: %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage: corvella-export PROJECT_FOLDER OUTPUT_FILE [--format mp4|gif] [--codec h264|hevc]\n"
                 "                       [--resolution 720|1080|2160] [--fps N] [--gif-long-side N] [--gif-fps N]\n");
    return 2;
}

std::optional<std::int64_t> integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    cvl::quietMediaLibraryLogs();
    std::vector<std::string_view> positional;
    ExportOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage("");
        if (!arg.starts_with("--")) {
            positional.push_back(arg);
            continue;
        }
        if (i + 1 >= argc) return usage("missing value after " + std::string(arg));
        const std::string_view value = argv[++i];
        if (arg == "--format") {
            if (value == "mp4")
                options.format = ExportOptions::Format::mp4;
            else if (value == "gif")
                options.format = ExportOptions::Format::gif;
            else
                return usage("--format takes mp4 or gif");
        } else if (arg == "--codec") {
            if (value == "h264")
                options.codec = ExportOptions::Codec::h264;
            else if (value == "hevc")
                options.codec = ExportOptions::Codec::hevc;
            else
                return usage("--codec takes h264 or hevc");
        } else if (arg == "--resolution") {
            const auto n = integer(value);
            const auto resolution = n ? cvl::exportResolutionFromRaw(*n) : std::nullopt;
            if (!resolution) return usage("--resolution takes 720, 1080 or 2160");
            options.resolution = *resolution;
        } else if (arg == "--fps" || arg == "--gif-long-side" || arg == "--gif-fps") {
            const auto n = integer(value);
            if (!n) return usage(std::string(arg) + " takes a whole number");
            if (arg == "--fps")
                options.fps = *n;
            else if (arg == "--gif-long-side")
                options.gifLongSide = *n;
            else
                options.gifFPS = *n;
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }
    if (positional.size() != 2) return usage("a project folder and an output file are needed");
    const std::filesystem::path folder(positional[0]);
    const std::filesystem::path output(positional[1]);

    cvl::Project project;
    {
        std::ifstream in(folder / "project.json", std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "corvella-export: %s has no readable project.json\n", folder.c_str());
            return 1;
        }
        const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            project = cvl::decodeProject(json);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "corvella-export: project.json could not be read: %s\n", e.what());
            return 1;
        }
    }

    // Stop signals are taken by one thread with sigwait, so the stop flag is set outside a signal
    // handler; every other thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Shared with the detached signal thread, which outlives main's locals.
    const auto job = std::make_shared<cvl::ExportJob>();
    std::thread([job, stopSignals] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0) job->cancel();
    }).detach();

    std::mutex printMutex;
    int lastPercent = -1;
    const bool toTerminal = isatty(fileno(stderr));
    auto progress = [&](double value) {
        const int percent = static_cast<int>(value * 100);
        std::lock_guard lock(printMutex);
        if (percent == lastPercent) return;
        lastPercent = percent;
        if (toTerminal)
            std::fprintf(stderr, "\rExporting… %d%%", percent);
        else
            std::fprintf(stderr, "Exporting… %d%%\n", percent);
    };

    const auto started = std::chrono::steady_clock::now();
    try {
        job->run(project, folder, options, output, progress);
    } catch (const cvl::CVLError& e) {
        if (toTerminal) std::fprintf(stderr, "\n");
        std::fprintf(stderr, "%s\n", e.what());
        return e.kind() == cvl::CVLError::Kind::cancelled ? 130 : 1;
    } catch (const std::exception& e) {
        if (toTerminal) std::fprintf(stderr, "\n");
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (toTerminal) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Exported %s (%s) in %.2f s\n", output.filename().c_str(), cvl::fileSizeText(output).c_str(),
                 seconds);
    return 0;
}
