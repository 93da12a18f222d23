// bench_project_file: how long an hour-long recording's project file takes to write, read and save.
//
// The project holds what an hour of recording logs: the pointer 60 times a second, a click every
// second, twenty thousand key presses and six hundred zooms (about 16 MB of JSON). Prints the
// median of several runs for: encoding, decoding, reading the file from disk (read + decode), and
// ProjectStore::save as the main thread sees it (how long the call blocks) and until the file is
// on disk.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "model/ProjectJson.h"
#include "store/AtomicFile.h"
#include "store/ProjectStore.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double timeIt(int runs, const std::function<void()>& what) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        what();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(ms);
}

cvl::Project hourLongProject() {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    cvl::Project p;
    p.name = "An hour of recording";
    p.meta.duration = 3600;
    for (int i = 0; i < 3600 * 60; ++i)
        p.meta.cursor.push_back({i / 60.0 + unit(random) * 0.004, unit(random), unit(random)});
    for (int i = 0; i < 3600; ++i)
        p.meta.clicks.push_back({cvl::UUID::random(), i + unit(random), unit(random), unit(random), i % 7 == 0});
    for (int i = 0; i < 20000; ++i) p.meta.keys.push_back(i * 0.18 + unit(random) * 0.01);
    for (int i = 0; i < 600; ++i) {
        cvl::ZoomSegment z;
        z.start = i * 6.0;
        z.end = z.start + 2.5;
        z.focus = {unit(random), unit(random)};
        p.edit.zooms.push_back(z);
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const cvl::Project project = hourLongProject();
    const int runs = 7;

    std::string text;
    const double encodeMs = timeIt(runs, [&] { text = cvl::encodeProject(project); });
    const double decodeMs = timeIt(runs, [&] { (void)cvl::decodeProject(text); });

    const auto folder = std::filesystem::temp_directory_path() / ("cvl-bench-project-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    cvl::writeFileAtomically(folder / "project.json", text);
    const double readMs = timeIt(runs, [&] { (void)cvl::decodeProject(cvl::readWholeFile(folder / "project.json")); });

    std::vector<double> blocked, written;
    {
        cvl::ProjectStore store(folder / "store");
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            store.save(project);
            const auto returned = Clock::now();
            store.flushSaves();
            const auto done = Clock::now();
            blocked.push_back(std::chrono::duration<double, std::milli>(returned - start).count());
            written.push_back(std::chrono::duration<double, std::milli>(done - start).count());
        }
    }
    std::filesystem::remove_all(folder);

    std::printf("project file of an hour-long recording: %.1f MB, %zu pointer samples\n", text.size() / 1e6,
                project.meta.cursor.size());
    std::printf("encode                 %8.1f ms\n", encodeMs);
    std::printf("decode                 %8.1f ms\n", decodeMs);
    std::printf("read from disk         %8.1f ms   (goal: 150 ms or less)\n", readMs);
    std::printf("save, main thread      %8.1f ms   (goal: 16 ms or less)\n", median(blocked));
    std::printf("save, until on disk    %8.1f ms\n", median(written));
    return 0;
}
