#include "app/SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

namespace cvl {

namespace {

// One line: the word, then a space and the startup id when the start had one.
constexpr char kReopen[] = "reopen";

}  // namespace

QString SingleInstance::socketPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::tempPath();
    QString display = qEnvironmentVariable("DISPLAY");
    display.replace(QLatin1Char('/'), QLatin1Char('_'));
    return folder + QStringLiteral("/corvella-") + QString::number(::getuid()) + display;
}

QString SingleInstance::lockPath() { return socketPath() + QStringLiteral(".lock"); }

bool SingleInstance::handOver(const QByteArray& startupId, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray line = kReopen;
    // An id is one line of text; one that is not is left out rather than cut.
    if (!startupId.isEmpty() && !startupId.contains('\n')) line += ' ' + startupId;
    socket.write(line + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The running one closes the connection once it has taken the request.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

SingleInstance::Outcome SingleInstance::start(const QByteArray& startupId,
                                              std::function<void(const QByteArray&)> reopen,
                                              std::chrono::milliseconds patience) {
    reopen_ = std::move(reopen);
    lock_ = std::make_unique<QLockFile>(lockPath());
    // Held for the application's whole life: never stale by age, only when its process is gone.
    lock_->setStaleLockTime(0);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (handOver(startupId, 2000)) return Outcome::handedOver;
        // Nobody listens. Whoever holds the lock is about to (or is ending); otherwise this start
        // serves.
        if (lock_->tryLock(100)) break;
        if (lock_->error() != QLockFile::LockFailedError) {
            // No lock file can be made there: serve without one, as before there was a lock.
            lock_.reset();
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return Outcome::unanswered;
    }
    listen();
    return Outcome::serving;
}

bool SingleInstance::listen() {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socketPath();
    if (!server_->listen(path)) {
        // Nobody answered there (handOver failed before this) and this start holds the lock, so
        // the socket is a leftover.
        QLocalServer::removeServer(path);
        if (!server_->listen(path)) {
            server_.reset();
            return false;
        }
    }
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine()) return;
                const QByteArray line = socket->readLine().chopped(1);
                const qsizetype space = line.indexOf(' ');
                const QByteArray word = space < 0 ? line : line.left(space);
                if (word == kReopen && reopen_) reopen_(space < 0 ? QByteArray() : line.mid(space + 1));
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

}  // namespace cvl
