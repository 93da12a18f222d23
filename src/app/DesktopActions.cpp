#include "app/DesktopActions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>

namespace cvl {

namespace {

class SystemDesktop final : public DesktopActions {
public:
    void openUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }

    void reveal(const std::filesystem::path& folder) override {
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            QDesktopServices::openUrl(url);
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{url.toString()} << QString();
        // The answer comes later; a bus without a file manager answers with an error, and the
        // folder is then opened by whatever program opens folders.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [url](QDBusPendingCallWatcher* w) {
            if (QDBusPendingReply<>(*w).isError()) QDesktopServices::openUrl(url);
            w->deleteLater();
        });
    }
};

}  // namespace

DesktopActions& systemDesktop() {
    static SystemDesktop desktop;
    return desktop;
}

}  // namespace cvl
