#pragma once
// What the shell asks of the desktop: open a link (the feature-request mail) and show a folder in
// the file manager. The views take the interface, so tests give them a recording stub. When no
// program can do it, `failed` gets the one sentence that says so (on the main thread, at once or
// once the desktop has answered), and the caller shows it where the user is looking.

#include <filesystem>
#include <functional>

#include <QString>
#include <QUrl>

namespace cvl {

class DesktopActions {
public:
    using Failed = std::function<void(const QString& sentence)>;

    virtual ~DesktopActions() = default;
    // Hands the link to the user's program for it (a mailto link to the mail program).
    virtual void openUrl(const QUrl& url, Failed failed) = 0;
    // Shows the folder selected in its parent in the file manager.
    virtual void reveal(const std::filesystem::path& folder, Failed failed) = 0;
};

// The sentence for a feature-request link that no mail program took: it names the address to
// write to instead.
QString noMailProgramText();

// The desktop's own services: links through QDesktopServices; folders through the file manager's
// org.freedesktop.FileManager1 interface on the session bus, or, without one, by opening the
// folder itself. Main thread.
DesktopActions& systemDesktop();

}  // namespace cvl
