#pragma once
// A whole private desktop for end-to-end tests of the application: its own X server with a window
// manager, a system tray (trayer), a D-Bus session bus and private data, cache and runtime folders;
// the application is started as its own process with the test probe loaded, which answers
// questions about its widgets (see tools/app/probe/Probe.cpp).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QLocalSocket>

#include <xcb/xcb.h>

#include "support/PrivateXServer.h"
#include "support/TempFolder.h"
#include "support/XTestWindow.h"

extern char** environ;

namespace cvl::test {

// A child process with extra environment variables; ended (SIGKILL) when the object goes away if
// it is still running.
class Child {
public:
    // The child's output goes to `log` (appended), or nowhere when it is empty.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& log = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            int out =
                log.empty() ? ::open("/dev/null", O_RDWR) : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
            return false;
        }
        return true;
    }
    // Waits for the process to end; its wait status, or nothing when it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (running()) return std::nullopt;
        return status_;
    }
    void signal(int sig) {
        if (running()) ::kill(pid_, sig);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

inline bool haveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Asks the probe inside the application; one line out, one line back.
class ProbeClient {
public:
    explicit ProbeClient(std::string path) : path_(std::move(path)) {}

    std::string ask(const std::string& line) {
        if (socket_.state() != QLocalSocket::ConnectedState) {
            socket_.abort();
            socket_.connectToServer(QString::fromStdString(path_));
            if (!socket_.waitForConnected(1000)) return "<no probe>";
        }
        socket_.write(QByteArray::fromStdString(line + "\n"));
        socket_.waitForBytesWritten(1000);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!socket_.canReadLine() && std::chrono::steady_clock::now() < deadline) {
            if (!socket_.waitForReadyRead(200) && socket_.state() != QLocalSocket::ConnectedState) return "<gone>";
        }
        if (!socket_.canReadLine()) return "<no answer>";
        return socket_.readLine().trimmed().toStdString();
    }

    // Asks until the answer satisfies `ok`; the last answer.
    template <class Ok>
    std::string untilTrue(const std::string& line, Ok ok,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string reply;
        do {
            reply = ask(line);
            if (ok(reply)) return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return reply;
    }
    std::string until(const std::string& line, const std::string& expected,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return untilTrue(
            line, [&](const std::string& r) { return r == expected; }, timeout);
    }

private:
    std::string path_;
    QLocalSocket socket_;
};

// The desktop: X server, window manager, tray, session bus; folders for the application's data.
class DesktopSession {
public:
    // `withTray` false: a desktop without a system tray.
    explicit DesktopSession(bool withTray = true) : x_("1280x800x24") {
        if (!x_.ok()) return;
        display_.emplace(x_.display());
        wm_.emplace();
        if (!wm_->running()) return;
        // The session bus for the file manager and the tray's notifications.
        FILE* out = ::popen("dbus-launch --sh-syntax 2>/dev/null", "r");
        if (out != nullptr) {
            char line[512];
            while (std::fgets(line, sizeof line, out) != nullptr) {
                std::string s(line);
                auto take = [&](const std::string& key) -> std::optional<std::string> {
                    if (s.rfind(key + "='", 0) != 0) return std::nullopt;
                    auto end = s.find('\'', key.size() + 2);
                    return s.substr(key.size() + 2, end - key.size() - 2);
                };
                if (auto v = take("DBUS_SESSION_BUS_ADDRESS")) busAddress_ = *v;
                if (s.rfind("DBUS_SESSION_BUS_PID=", 0) == 0) busPid_ = std::atoi(s.c_str() + 21);
            }
            ::pclose(out);
        }
        if (withTray && haveProgram("trayer")) {
            tray_.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                   "pixel", "--width", "120", "--height", "24"},
                          std::map<std::string, std::string>{{"DISPLAY", x_.display()}});
            // The application looks for a tray once, at its start: wait until trayer has taken the
            // tray selection of the screen.
            waitForTray();
        }
        std::filesystem::create_directories(data_.path() / "runtime");
        std::filesystem::permissions(data_.path() / "runtime", std::filesystem::perms::owner_all);
        ok_ = true;
    }
    ~DesktopSession() {
        tray_.reset();
        if (busPid_ > 0) ::kill(busPid_, SIGTERM);
        wm_.reset();
    }

    bool ok() const { return ok_; }
    bool hasTray() const { return tray_.has_value(); }
    const PrivateXServer& x() const { return x_; }
    std::filesystem::path dataHome() const { return data_.path() / "data"; }
    std::filesystem::path cacheHome() const { return data_.path() / "cache"; }
    std::filesystem::path projects() const { return dataHome() / "Corvella" / "Projects"; }
    std::string probeSocket() const { return (data_.path() / "probe").string(); }
    // What the application wrote to its standard output and error.
    std::filesystem::path appLog() const { return data_.path() / "app.log"; }
    std::string appLogText() const {
        std::ifstream in(appLog());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    // The environment the application runs in.
    std::map<std::string, std::string> appEnvironment() const {
        std::map<std::string, std::string> env{
            {"DISPLAY", x_.display()},
            {"XDG_DATA_HOME", dataHome().string()},
            {"XDG_CACHE_HOME", cacheHome().string()},
            {"XDG_RUNTIME_DIR", (data_.path() / "runtime").string()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_QPA_GENERIC_PLUGINS", "cvlprobe"},
            {"QT_PLUGIN_PATH", std::string(CVL_BINARY_DIR) + "/plugins"},
            {"CVL_PROBE_SOCKET", probeSocket()},
        };
        if (!busAddress_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
        return env;
    }

    std::unique_ptr<Child> startApp() const {
        return std::make_unique<Child>(std::vector<std::string>{std::string(CVL_BINARY_DIR) + "/bin/corvella"},
                                       appEnvironment(), appLog().string());
    }
    // A start as a launcher makes it: with `extra` in its environment, and without the probe (whose
    // socket belongs to the first start).
    std::unique_ptr<Child> launchApp(const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> env = appEnvironment();
        env.erase("QT_QPA_GENERIC_PLUGINS");
        env.erase("CVL_PROBE_SOCKET");
        for (const auto& [k, v] : extra) env[k] = v;
        return std::make_unique<Child>(std::vector<std::string>{std::string(CVL_BINARY_DIR) + "/bin/corvella"}, env,
                                       appLog().string());
    }

    bool run(const std::string& command) const { return x_.run(command); }
    // What `command` writes to its standard output, run with DISPLAY set to this server.
    std::string output(const std::string& command) const {
        std::string text;
        if (FILE* out = ::popen(("DISPLAY=" + x_.display() + " " + command + " 2>/dev/null").c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
            ::pclose(out);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

private:
    void waitForTray() const {
        xcb_connection_t* c = xcb_connect(x_.display().c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        const char* name = "_NET_SYSTEM_TRAY_S0";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t selection = atom != nullptr ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(atom);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (selection != XCB_ATOM_NONE && std::chrono::steady_clock::now() < deadline) {
            auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
            const bool taken = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
            std::free(owner);
            if (taken) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        xcb_disconnect(c);
    }

    PrivateXServer x_;
    std::optional<ScopedDisplay> display_;
    std::optional<WindowManager> wm_;
    std::optional<Child> tray_;
    std::string busAddress_;
    pid_t busPid_ = -1;
    TempFolder data_{"cvl-app-desktop"};
    bool ok_ = false;
};

}  // namespace cvl::test
