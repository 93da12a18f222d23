#include "app/Application.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include "app/DesktopActions.h"
#include "app/MainWindow.h"
#include "app/QuitRule.h"
#include "app/RecorderMenu.h"
#include "app/SettingsView.h"
#include "app/SingleInstance.h"
#include "app/StopControl.h"
#include "capture/HotKeys.h"
#include "export/ExportFolder.h"
#include "media/MediaLog.h"
#include "platform/Activation.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"
#include "ui/MainWindowOpener.h"
#include "ui/Symbols.h"

namespace cvl {

namespace {

// The write end of the signal pipe; the handler only writes a byte to it.
int signalWriteEnd = -1;

void onQuitSignal(int) {
    const int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalWriteEnd, &byte, 1);
    errno = saved;
}

constexpr std::uint32_t kHotKeyId = 1;

// Runs `then` once, when `widget`'s window is on screen: at once when it is, else at its first
// exposure, or after two seconds at the latest (a window manager that never maps it).
void whenOnScreen(QWidget* widget, std::function<void()> then) {
    QWindow* window = widget != nullptr ? widget->windowHandle() : nullptr;
    if (window == nullptr || window->isExposed()) {
        then();
        return;
    }
    class Watch : public QObject {
    public:
        Watch(QWindow* window, std::function<void()> then) : QObject(window), then_(std::move(then)) {
            window->installEventFilter(this);
            timer_.setSingleShot(true);
            timer_.setInterval(2000);
            connect(&timer_, &QTimer::timeout, this, &Watch::finish);
            timer_.start();
        }

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
                // After the expose has been handled, so the window manager has the window.
                QTimer::singleShot(0, this, &Watch::finish);
            }
            return false;
        }

    private:
        void finish() {
            if (!then_) return;
            std::exchange(then_, {})();
            deleteLater();
        }
        std::function<void()> then_;
        QTimer timer_;
    };
    new Watch(window, std::move(then));
}

}  // namespace

const char* Application::hotKeyTakenMessage() {
    return "Ctrl+Alt+Super+R is taken by another program, so it does not start or stop recordings. Use the tray "
           "icon or the New recording button instead.";
}

Application::Application(int& argc, char** argv) {
    // FFmpeg's and the encoders' own lines stay off the terminal; their warnings and errors go
    // to the system log.
    sendMediaLibraryLogsToSystemLog("corvella");
    // No display name: Qt would add " — Corvella" to every window's title, doubling the name in
    // "Corvella Settings" and crowding short titles out of the window manager's title bar.
    QApplication::setApplicationName(QStringLiteral("Corvella"));
    // Taken before Qt takes it for the first window it shows: a start that hands over shows none.
    startupId_ = qgetenv("DESKTOP_STARTUP_ID");
    QApplication::setDesktopFileName(QStringLiteral("corvella"));
    qapp_ = std::make_unique<QApplication>(argc, argv);
    context_ = std::make_unique<QObject>();
    ensureIconTheme();
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("corvella"), symbolIcon("record.circle")));
}

Application::~Application() {
    // Windows (and the editor in them) go before the state objects they watch.
    tray_.reset();
    stopControl_.reset();
    settings_.reset();
    mainWindow_.reset();
    signals_.reset();
    quitRule_.reset();
    single_.reset();
    context_.reset();
}

int Application::run() {
    single_ = std::make_unique<SingleInstance>();
    const SingleInstance::Outcome outcome =
        single_->start(startupId_, [this](const QByteArray& startupId) { reopen(startupId); });
    if (outcome != SingleInstance::Outcome::serving) {
        // The running one completes the launch once its window shows; this is said again as this
        // start ends, so the launcher's busy pointer stops even when that one could not.
        endLaunch(startupId_.toStdString());
        return outcome == SingleInstance::Outcome::handedOver ? 0 : 1;
    }
    launch();
    const int status = qapp_->exec();
    // The editor writes its last edits as it goes, and every accepted save reaches the disk
    // before the process ends.
    tray_.reset();
    stopControl_.reset();
    settings_.reset();
    mainWindow_.reset();
    if (store_ != nullptr) store_->flushSaves();
    return status;
}

void Application::launch() {
    store_ = &ProjectStore::shared();
    recorder_ = &Recorder::shared();
    quitRule_ = std::make_unique<QuitRule>(*recorder_, [this] { quitNow(); });
    DesktopActions& desktop = systemDesktop();

    // Closing the last window leaves the tray; the quit rule ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    mainWindow_ = std::make_unique<MainWindow>(
        *store_, *recorder_, desktop,
        MainWindow::Actions{[this] { openSettings(); }, [this] { requestQuit(); }, [this] { return closeQuits(); }});
    tray_ = std::make_unique<RecorderMenu>(*recorder_, desktop, [this] { requestQuit(); });
    tray_->show();
    mainWindow_->show();

    QObject::connect(qapp_.get(), &QGuiApplication::commitDataRequest, context_.get(),
                     [this](QSessionManager& session) {
                         session.setRestartHint(QSessionManager::RestartNever);
                         requestQuit();
                     });
    watchSignals();

    // Launch order: the staging folder first, then the hot key.
    ExportFolder::tidy();
    const HotKeys::Registration hotKey = HotKeys::shared().registerHotKey(
        kHotKeyId, HotKeys::kRecordKey, HotKeys::kRecordModifiers, [] {
            // Handed on as a task of its own on the main thread, not run inside the key's dispatch.
            QTimer::singleShot(0, [] { Recorder::shared().shortcutPressed(); });
        });
    if (hotKey == HotKeys::Registration::taken) recorder_->setMessage(QString::fromUtf8(hotKeyTakenMessage()));

    // Something on screen must be able to stop a recording while the windows are hidden.
    const StopWays ways{QSystemTrayIcon::isSystemTrayAvailable(), hotKey == HotKeys::Registration::registered};
    recorder_->setStopWays(ways);
    if (!ways.tray || !ways.hotKey) stopControl_ = std::make_unique<StopControl>(*recorder_);
}

void Application::openSettings() {
    if (!settings_) settings_ = std::make_unique<SettingsView>(systemDesktop(), recorder_->stopWays());
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

void Application::reopen(const QByteArray& startupId) {
    // Starting corvella again while it runs shows its window, also when the window is open but
    // covered or on another program's side of the focus. While recording on a desktop without a
    // tray or the hot key, the window that stops it comes forward instead: it is the one control a
    // second start can point the user to.
    QPointer<QWidget> window;
    if (stopControl_ && stopControl_->isVisible()) {
        window = stopControl_.get();
        stopControl_->raise();
        stopControl_->activateWindow();
    } else {
        window = mainWindow_.get();
        MainWindowOpener::show();
    }
    const std::uint32_t time = launchTime(startupId.toStdString());
    whenOnScreen(window, [window, time, startupId] {
        // Asked again with the launch's own time (or now): the window manager weighs a request by
        // its time, and Qt's would carry the time of this application's last input, which may be
        // older than the user's work in the window that covers it.
        if (window && window->isVisible()) activateWindow(std::uint32_t(window->winId()), time);
        endLaunch(startupId.toStdString());
    });
}

bool Application::closeQuits() const { return !QSystemTrayIcon::isSystemTrayAvailable(); }

void Application::watchSignals() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    signalWriteEnd = fds[1];
    signals_ = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    QObject::connect(signals_.get(), &QSocketNotifier::activated, context_.get(), [this, fd = fds[0]] {
        char buffer[16];
        while (::read(fd, buffer, sizeof buffer) > 0) {}
        requestQuit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closed terminal (SIGHUP) and Ctrl+\ (SIGQUIT) end the session as SIGTERM does: the
    // recording is saved first.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &action, nullptr);
}

void Application::requestQuit() {
    if (quitRule_) {
        quitRule_->request();
    } else {
        quitNow();
    }
}

void Application::quitNow() {
    // The editor writes what it has not saved yet on aboutToQuit, before exec() returns.
    QCoreApplication::quit();
}

}  // namespace cvl
