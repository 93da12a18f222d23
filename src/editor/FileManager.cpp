/*
 * Asks the file manager on the session bus to show an item, without waiting for its answer, and
 * opens a folder instead when there is no bus or the call fails. One fallback closure serves both
 * cases; it holds copies of the item, the folder URL and the callback, because the answer arrives
 * after the function has returned.
 */
#include "editor/FileManager.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>

namespace cvl {

namespace {

QUrl fileUrl(const std::filesystem::path& file) { return QUrl::fromLocalFile(QString::fromStdString(file.string())); }

}  // namespace

QString cannotShowText(const std::filesystem::path& item) {
    return QStringLiteral("No file manager could show ") + QString::fromStdString(item.string()) +
           QLatin1Char('.');
}

void showInFileManager(const std::filesystem::path& item, const std::filesystem::path& orOpen,
                       std::function<void(const QString& sentence)> failed) {
    // The desktop's program for folders; false when there is none to start.
    auto openInstead = [item, folder = fileUrl(orOpen), failed] {
        // The sentence names the item, not the folder tried here; an empty callback is allowed and
        // drops the message.
        if (!QDesktopServices::openUrl(folder) && failed) failed(cannotShowText(item));
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openInstead();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{fileUrl(item).toString()} << QString();
    // A bus without a file manager answers with an error.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), qApp);
    // A call unanswered for 5000 ms also finishes as an error. With qApp as parent and context,
    // the answer is handled even if the widget that asked is gone.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [watcher, openInstead] {
        if (QDBusPendingReply<>(*watcher).isError()) openInstead();
        watcher->deleteLater();
    });
}

}  // namespace cvl
