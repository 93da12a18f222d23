#pragma once
// One running application per user session: a second start hands over to the one that runs (which
// then shows its main window) and ends. The two meet at a local socket named by the user's runtime
// folder and the X display, so two sessions of the same user never meet.
//
// Who serves is decided under a lock file beside the socket, held by the serving application for
// as long as it runs: starts at the same instant queue on it, so exactly one serves and every other
// one hands over once that one listens. A lock left by an application that ended without releasing
// it (a crash) is taken over, and so is its socket.
//
// A start passes its startup notification id (DESKTOP_STARTUP_ID) along, so the one that serves can
// complete the launch when it has shown its window.
//
// Main thread (or any one thread for a start that hands over); needs a QCoreApplication.

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;
class QLockFile;

namespace cvl {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket's path: $XDG_RUNTIME_DIR (else the temporary folder) / "corvella-" + user id +
    // the display's name. The lock file is the same path with ".lock" after it.
    static QString socketPath();
    static QString lockPath();

    enum class Outcome {
        serving,     // this start runs the application; `reopen` runs for each later start
        handedOver,  // another start runs it and has taken the request; this one should end
        unanswered,  // another start holds the lock but never listened within the patience
    };

    // Decides who serves. Until `patience` runs out it tries to hand over to the one that serves
    // and, failing that, to take the lock. While serving, `reopen` runs on the main thread with the
    // startup id of each later start (empty when that start had none). A runtime folder that takes
    // no lock file leaves the application serving without one.
    Outcome start(const QByteArray& startupId, std::function<void(const QByteArray& startupId)> reopen,
                  std::chrono::milliseconds patience = std::chrono::seconds(30));

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

private:
    static bool handOver(const QByteArray& startupId, int timeoutMs);
    bool listen();

    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(const QByteArray&)> reopen_;
};

}  // namespace cvl
