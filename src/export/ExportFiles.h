#pragma once
// The file-system side of an export, shared by the job and the staging folder: where the
// temporary file of a destination goes, which destinations may be replaced, the one-step replace,
// and the sentences that say why a file could not be written or why nothing is left to export.
// Any thread; no shared state. Write failures are CVLError::cannotWrite whose detail is a whole
// sentence, chosen here from the system's error number or the media layer's kind.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/MediaError.h"
#include "model/CVLError.h"
#include "model/Project.h"

namespace cvl::exportfiles {

// A fresh hidden name beside `destination`, in its folder: "." + (the start of) its name + a
// random part. The name stays within 255 bytes however long the destination's is, and nothing
// exists under it when it is made.
std::filesystem::path temporaryBeside(const std::filesystem::path& destination);

// Refuses a destination that exists as anything but a regular file (links are followed), and one
// that is the same file as any of `inputs` (by device and inode). Missing inputs are skipped.
void checkReplaceable(const std::filesystem::path& destination, const std::vector<std::filesystem::path>& inputs);

// Flushes `temporary` to disk and renames it over `destination` (same folder), then flushes the
// folder. On failure `temporary` is removed and `destination` is as it was.
void commit(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// Removes a file if it is there; failures are ignored.
void discard(const std::filesystem::path& file);

// A whole sentence for a system error met while writing `file` ("The disk is full.").
std::string writeFailure(int error, const std::filesystem::path& file);

// The one sentence for a failure the media layer reported while the export or the preview read
// the sources or wrote `file`: a write failure's system error (a full disk, a missing folder) in
// the words of writeFailure, otherwise what went wrong by its kind, with the technical detail in
// brackets. Empty for no error.
std::string mediaFailure(const std::optional<MediaError>& error, const std::filesystem::path& file);

// A media error that reached the top of an export or a preview unwrapped came from reading the
// sources (building the composition, opening a movie): "The recording could not be read. " and
// mediaFailure's sentence.
CVLError readFailure(const MediaError& error, const std::filesystem::path& file);

// The failure of a project that leaves nothing to export, saying what left nothing: a recording
// shorter than the shortest piece that plays, speed changes that split what the trim and cuts keep
// into pieces too short to play (they are left out), or else the trim and cuts themselves.
CVLError nothingLeft(double sourceDuration, const EditSettings& edit);

// The file's name in the quotation marks the texts use.
std::string quoted(const std::filesystem::path& file);

}  // namespace cvl::exportfiles
