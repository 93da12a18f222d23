/*
 * Answers the desktop interface with the real services, through one shared object. A link that
 * finds no program is reported before openUrl() returns; reporting a folder's failure is left to
 * the file manager helper.
 */
#include "app/DesktopActions.h"

#include <QDesktopServices>

#include "app/Support.h"
#include "editor/FileManager.h"

namespace cvl {

namespace {

class SystemDesktop final : public DesktopActions {
public:
    void openUrl(const QUrl& url, Failed failed) override {
        // False when the desktop has no program to hand links to.
        if (!QDesktopServices::openUrl(url) && failed) failed(noMailProgramText());
    }

    void reveal(const std::filesystem::path& folder, Failed failed) override {
        showInFileManager(folder, folder, std::move(failed));
    }
};

}  // namespace

QString noMailProgramText() {
    return QStringLiteral("No mail program could open the feature request, so please write to ") +
           Support::supportAddress() + QLatin1Char('.');
}

DesktopActions& systemDesktop() {
    // Built at the first call and kept until the process ends, so a caller may hold the reference.
    static SystemDesktop desktop;
    return desktop;
}

}  // namespace cvl
