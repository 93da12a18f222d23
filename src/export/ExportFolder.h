#pragma once
// The staging folder that exports are written into before they are moved to where the user chose:
// "Exports" under the user's cache folder ($XDG_CACHE_HOME/Corvella/Exports, by default
// ~/.cache/Corvella/Exports). Its contents are disposable; the application empties it at launch.

#include <filesystem>
#include <string>
#include <string_view>

namespace cvl {

namespace ExportFolder {

// The staging folder. Every call creates it (with missing parents) when it is not there; a failure
// to create it is not reported here: writing into it then fails with the writer's own error.
std::filesystem::path url();

// Removes everything inside the staging folder. Nothing is reported: a folder that cannot be
// listed counts as empty and entries that cannot be removed stay.
void tidy();

// A file name (without extension) made from a project name: each of / \ : ? % * | " < > and line
// feed, carriage return and tab becomes "-"; spaces are trimmed from both ends; at most 80
// user-perceived characters; "Corvella" when nothing is left. The result never holds a path
// separator, so it cannot lead out of the folder it is joined to.
std::string safeName(std::string_view name);

}  // namespace ExportFolder

// The file's size as a short text in decimal units ("12.3 MB", "840 KB", "512 bytes"); the text
// for zero bytes when the size cannot be read.
std::string fileSizeText(const std::filesystem::path& file);

}  // namespace cvl
