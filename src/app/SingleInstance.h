#pragma once
// One running application per user session: a second start hands over to the one that runs (which
// then shows its main window) and ends. The two meet at a local socket named by the user's runtime
// folder and the X display, so two sessions of the same user never meet.
//
// Main thread; needs a QCoreApplication.

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;

namespace cvl {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket's path: $XDG_RUNTIME_DIR (else the temporary folder) / "corvella-" + user id +
    // the display's name.
    static QString socketPath();

    // Asks a running application to show its main window. True when one answered; then this start
    // should end. Waits at most `timeoutMs` for the running one to take the request.
    static bool handOver(int timeoutMs = 2000);

    // Listens for later starts; `reopen` runs on the main thread for each. A socket left behind by
    // an application that ended without removing it is replaced. False when the socket cannot be
    // made (the application then runs without the hand-over).
    bool listen(std::function<void()> reopen);

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

private:
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> reopen_;
};

}  // namespace cvl
