#include "app/Application.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <QApplication>
#include <QIcon>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/DesktopActions.h"
#include "app/MainWindow.h"
#include "app/QuitRule.h"
#include "app/RecorderMenu.h"
#include "app/SettingsView.h"
#include "app/SingleInstance.h"
#include "capture/HotKeys.h"
#include "export/ExportFolder.h"
#include "media/MediaLog.h"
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

}  // namespace

const char* Application::hotKeyTakenMessage() {
    return "Ctrl+Alt+Super+R is taken by another program, so it does not start or stop recordings. Use the tray "
           "icon or the New recording button instead.";
}

Application::Application(int& argc, char** argv) {
    // FFmpeg's and the encoders' own lines stay off the terminal; their warnings and errors go
    // to the system log.
    sendMediaLibraryLogsToSystemLog("corvella");
    QApplication::setApplicationName(QStringLiteral("Corvella"));
    QApplication::setApplicationDisplayName(QStringLiteral("Corvella"));
    QApplication::setDesktopFileName(QStringLiteral("corvella"));
    qapp_ = std::make_unique<QApplication>(argc, argv);
    context_ = std::make_unique<QObject>();
    ensureIconTheme();
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("corvella"), symbolIcon("record.circle")));
}

Application::~Application() {
    // Windows (and the editor in them) go before the state objects they watch.
    tray_.reset();
    settings_.reset();
    mainWindow_.reset();
    signals_.reset();
    quitRule_.reset();
    single_.reset();
    context_.reset();
}

int Application::run() {
    if (SingleInstance::handOver()) return 0;
    launch();
    const int status = qapp_->exec();
    // The editor writes its last edits as it goes, and every accepted save reaches the disk
    // before the process ends.
    tray_.reset();
    settings_.reset();
    mainWindow_.reset();
    if (store_ != nullptr) store_->flushSaves();
    return status;
}

void Application::launch() {
    single_ = std::make_unique<SingleInstance>();
    single_->listen([this] { reopen(); });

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
}

void Application::openSettings() {
    if (!settings_) settings_ = std::make_unique<SettingsView>(systemDesktop());
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

void Application::reopen() {
    // A second start shows the main window when none of the application's windows is visible.
    // The tray icon's own window (kept away from the window manager) does not count.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const Qt::WindowFlags flags = w->windowFlags();
        const Qt::WindowType type = w->windowType();
        if (!w->isVisible() || w->isMinimized() || (type != Qt::Window && type != Qt::Dialog) ||
            flags.testFlag(Qt::BypassWindowManagerHint) || flags.testFlag(Qt::X11BypassWindowManagerHint)) {
            continue;
        }
        return;
    }
    MainWindowOpener::show();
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
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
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
