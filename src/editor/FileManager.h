#pragma once
// Showing a file or folder in the desktop's file manager, for the export panel's and the project
// list's "Show in File Manager": the file manager is asked over the session bus
// (org.freedesktop.FileManager1 ShowItems) to show the item selected in its folder; where none
// answers there, `orOpen` (a folder) is opened with the desktop's program for it. When neither
// can be done, `failed` runs with the one sentence that says so.
//
// Main thread; returns at once (the bus answers later, and `failed` may run after that).

#include <filesystem>
#include <functional>

#include <QString>
#include <QUrl>

namespace cvl {

void showInFileManager(const std::filesystem::path& item, const std::filesystem::path& orOpen,
                       std::function<void(const QString& sentence)> failed);

// "No file manager could show <path>."
QString cannotShowText(const std::filesystem::path& item);

}  // namespace cvl
