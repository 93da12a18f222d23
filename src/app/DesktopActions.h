#pragma once
// What the shell asks of the desktop: open a link (the feature-request mail) and show a folder in
// the file manager. The views take the interface, so tests give them a recording stub.

#include <filesystem>

#include <QUrl>

namespace cvl {

class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    // Hands the link to the user's program for it (a mailto link to the mail program).
    virtual void openUrl(const QUrl& url) = 0;
    // Shows the folder selected in its parent in the file manager.
    virtual void reveal(const std::filesystem::path& folder) = 0;
};

// The desktop's own services: links through QDesktopServices; folders through the file manager's
// org.freedesktop.FileManager1 interface on the session bus, or, without one, by opening the
// folder itself. Main thread.
DesktopActions& systemDesktop();

}  // namespace cvl
