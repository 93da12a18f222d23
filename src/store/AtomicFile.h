#pragma once
// Whole-file reads and crash-safe whole-file writes for the project folders.
//
// A write goes to a hidden temporary file beside the target, is flushed to disk and then renamed
// over the target, so a reader (or the next launch after a crash or power cut) sees either the old
// file or the new one in full, never a mix. Failures throw std::system_error whose what() names
// the file and the system's reason ("cannot write /…/project.json: No space left on device").
// Any thread; no shared state.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace cvl {

// Replaces `target` with `bytes`. The target's folder must exist; it is not created. On failure
// the target is left as it was and no temporary file remains.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::byte> bytes);
void writeFileAtomically(const std::filesystem::path& target, std::string_view text);

// The whole content of a regular file. Throws for a missing file, a folder or anything else that
// is not a regular file, and a read error.
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace cvl
