#pragma once
// The staging folder that exports are written into before they are moved to where the user chose:
// "Exports" under the user's cache folder ($XDG_CACHE_HOME/Corvella/Exports, by default
// ~/.cache/Corvella/Exports). Its contents are disposable; the application empties it at launch.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace cvl {

namespace ExportFolder {

// The staging folder. Every call creates it (with missing parents) when it is not there; a failure
// to create it is not reported here: writing into it then fails with the writer's own error.
std::filesystem::path path();

// Removes everything inside the staging folder. Nothing is reported: a folder that cannot be
// listed counts as empty and entries that cannot be removed stay.
void tidy();

// A file name (without extension) made from a project name: each of / \ : ? % * | " < > and line
// feed, carriage return and tab becomes "-"; spaces are trimmed from both ends; at most 80
// user-perceived characters and at most maxNameBytes bytes of UTF-8 (cut at a character boundary,
// never inside one), so the name plus an extension stays under the file system's 255-byte limit; "Corvella" when
// nothing is left. The result never holds a path separator, so it cannot lead out of the folder it is joined to.
std::string safeName(std::string_view name);
inline constexpr std::size_t maxNameBytes = 240;

// Puts the finished export `finished` at `destination` in one step: a regular file already there
// is replaced atomically (a reader sees the old file or the new one in full, never a mix or a
// gap), on the same file system by a rename, otherwise by a copy into a hidden temporary file
// beside the destination that is flushed and then renamed over it. `finished` is gone afterwards.
// A destination that exists as anything but a regular file (a folder, a device, a pipe) is
// refused before anything is touched. On failure (CVLError::cannotWrite with a whole sentence),
// the destination is as it was, no temporary file remains, and `finished` is removed. Blocks on
// file I/O: call it off the main thread. Moving a file onto itself leaves it in place.
void moveIntoPlace(const std::filesystem::path& finished, const std::filesystem::path& destination);

}  // namespace ExportFolder

// The file's size as a short text in decimal units ("12.3 MB", "840 KB", "512 bytes"); the text
// for zero bytes when the size cannot be read.
std::string fileSizeText(const std::filesystem::path& file);

}  // namespace cvl
