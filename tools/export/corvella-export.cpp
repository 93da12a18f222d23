// Exports a project folder without any user interface, for tests and benchmarks:
//
//   corvella-export PROJECT_FOLDER OUTPUT_FILE [--format mp4|gif] [--codec h264|hevc]
//                   [--resolution 720|1080|2160] [--fps N] [--gif-long-side N] [--gif-fps N]
//
// Reads PROJECT_FOLDER/project.json, writes OUTPUT_FILE (replacing a regular file there only once
// the new one is complete), reports progress on stderr. Exit status 0 on success (a notice about a
// short or damaged recording follows the size line); 1 with the error's text on failure; 2 for bad
// arguments; 130 when stopped by SIGINT, SIGTERM or SIGHUP, which stop the export, leave no partial
// file and leave an earlier file at OUTPUT_FILE as it was.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export/ExportFiles.h"
#include "export/ExportFolder.h"
#include "export/ExportJob.h"
#include "base/Dispatch.h"
#include "base/MediaError.h"
#include "media/MediaLog.h"
#include "model/CVLError.h"
#include "model/ProjectJson.h"

namespace {

using cvl::ExportOptions;
using cvl::VideoCodec;

int usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "corvella-export: %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage: corvella-export PROJECT_FOLDER OUTPUT_FILE [--format mp4|gif] [--codec h264|hevc]\n"
                 "                       [--resolution 720|1080|2160] [--fps N] [--gif-long-side N] [--gif-fps N]\n");
    return 2;
}

// The project file, read only when it is a regular file of a sane size: a pipe, a device or a
// folder planted under its name must neither hang nor crash the driver. Nothing when unreadable.
std::optional<std::string> readProjectFile(const std::filesystem::path& file) {
    constexpr off_t kLargest = 256 << 20;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kLargest) {
        content.emplace();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || content->size() + std::size_t(n) > std::size_t(kLargest)) {
                content.reset();
                break;
            }
            if (n == 0) break;
            content->append(buffer, std::size_t(n));
        }
    }
    ::close(fd);
    return content;
}

// Stop signals are taken by one thread with sigwait, so the stop flag is set outside a signal
// handler; every thread made after this object inherits the blocked mask. The thread is joined when
// the object goes: SIGUSR1, sent to that thread only, wakes it to end.
class StopSignals {
public:
    explicit StopSignals(std::shared_ptr<cvl::ExportJob> job) {
        sigset_t signals;
        sigemptyset(&signals);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        thread_ = cvl::namedThread("cvl.stopsignals", [job = std::move(job), signals] {
            for (;;) {
                int signal = 0;
                if (sigwait(&signals, &signal) != 0 || signal == SIGUSR1) return;
                job->cancel();
            }
        });
    }
    ~StopSignals() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    std::jthread thread_;
};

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
                options.codec = VideoCodec::h264;
            else if (value == "hevc")
                options.codec = VideoCodec::hevc;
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
        const std::optional<std::string> json = readProjectFile(folder / "project.json");
        if (!json) {
            std::fprintf(stderr, "corvella-export: %s has no readable project.json\n", folder.c_str());
            return 1;
        }
        try {
            project = cvl::decodeProject(*json);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "corvella-export: project.json could not be read: %s\n", e.what());
            return 1;
        }
    }

    const auto job = std::make_shared<cvl::ExportJob>();
    const StopSignals stopSignals(job);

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
    cvl::ExportResult result;
    try {
        result = job->run(project, folder, options, output, progress);
    } catch (const cvl::CVLError& e) {
        if (toTerminal) std::fprintf(stderr, "\n");
        std::fprintf(stderr, "%s\n", e.what());
        return e.kind() == cvl::CVLError::Kind::cancelled ? 130 : 1;
    } catch (const cvl::MediaError& e) {
        // The sentence the application shows for the same failure.
        if (toTerminal) std::fprintf(stderr, "\n");
        std::fprintf(stderr, "%s\n", cvl::exportfiles::readFailure(e, output).what());
        return 1;
    } catch (const std::exception& e) {
        if (toTerminal) std::fprintf(stderr, "\n");
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (toTerminal) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Exported %s (%s) in %.2f s\n", output.filename().c_str(), cvl::fileSizeText(output).c_str(),
                 seconds);
    if (const std::string notice = result.notice(); !notice.empty()) std::fprintf(stderr, "%s\n", notice.c_str());
    return 0;
}
