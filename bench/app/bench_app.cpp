// How quickly the application starts with a large library, and how much memory it holds while idle.
//   bench_app [PROJECT_COUNT]        (default 1000)
// Starts build/bin/corvella in a private X server (or the one in DISPLAY) with PROJECT_COUNT
// projects in a private data folder, and prints:
//   - the time from the start of the process to the main window shown (goal: at most 1 s);
//   - the resident memory of the idle application a few seconds after the start (goal: at most 150 MB).
// The main window counts as shown when the test probe inside the application says so.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QLocalSocket>

#include "model/Project.h"
#include "model/ProjectJson.h"
#include "support/PrivateXServer.h"
#include "support/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

void writeLibrary(const std::filesystem::path& root, int count) {
    for (int i = 0; i < count; ++i) {
        cvl::Project p;
        p.name = "Recording " + std::to_string(i + 1);
        p.created = cvl::dateNow() - std::chrono::minutes(i);
        p.meta.duration = 30 + i % 90;
        p.meta.width = 1920;
        p.meta.height = 1080;
        for (int c = 0; c < 20; ++c) {
            cvl::ClickEvent click;
            click.t = c * 1.5;
            p.meta.clicks.push_back(click);
        }
        for (int s = 0; s < 600; ++s) {
            cvl::CursorSample sample;
            sample.t = s / 60.0;
            p.meta.cursor.push_back(sample);
        }
        const auto folder = root / p.id.text();
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "project.json") << cvl::encodeProject(p);
    }
}

double residentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

std::string ask(QLocalSocket& socket, const std::string& path, const std::string& line) {
    if (socket.state() != QLocalSocket::ConnectedState) {
        socket.abort();
        socket.connectToServer(QString::fromStdString(path));
        if (!socket.waitForConnected(50)) return {};
    }
    socket.write(QByteArray::fromStdString(line + "\n"));
    socket.waitForBytesWritten(1000);
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(1000)) return {};
    }
    return socket.readLine().trimmed().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    QCoreApplication qt(argc, argv);
    std::optional<cvl::test::PrivateXServer> x;
    std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    if (display.empty()) {
        x.emplace("1920x1080x24");
        if (!x->ok()) {
            std::cerr << "no X server\n";
            return 1;
        }
        display = x->display();
    }
    cvl::test::TempFolder data{"cvl-app-bench"};
    writeLibrary(data / "data" / "Corvella" / "Projects", count);
    std::filesystem::create_directories(data / "runtime");
    std::filesystem::permissions(data / "runtime", std::filesystem::perms::owner_all);
    const std::string probe = (data / "probe").string();
    const std::string binary = std::string(CVL_BENCH_BINARY_DIR) + "/bin/corvella";

    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (data / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (data / "runtime").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_QPA_GENERIC_PLUGINS", "cvlprobe", 1);
        ::setenv("QT_PLUGIN_PATH", (std::string(CVL_BENCH_BINARY_DIR) + "/plugins").c_str(), 1);
        ::setenv("CVL_PROBE_SOCKET", probe.c_str(), 1);
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    QLocalSocket socket;
    double shownSeconds = -1;
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (ask(socket, probe, "exposed main") == "yes") {
            shownSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double megabytes = residentMegabytes(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::printf("projects in the library:          %d\n", count);
    std::printf("start to main window shown:       %.3f s   (goal <= 1 s)\n", shownSeconds);
    std::printf("resident memory when idle:        %.1f MB  (goal <= 150 MB)\n", megabytes);
    return shownSeconds < 0 ? 1 : 0;
}
