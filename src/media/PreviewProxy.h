#pragma once
// A movie's preview copy: its first video track again, at the same size and frame times, with a key
// frame every few frames, coded to decode fast (no arithmetic coding, no deblocking: each frame
// decodes in about the time a frame of the movie takes, at four times the movie's bytes). An exact
// seek decodes from the key frame before its target; in a desktop recording (a key frame a second,
// each frame several megapixels) that is up to a second of large frames, in the copy a quarter of
// one. Only the preview reads it; exports read the movie itself.
//
//   if (!std::filesystem::exists(previewproxy::pathFor(movie)))
//       previewproxy::make(movie, previewproxy::pathFor(movie), stopToken);
//
// The copy takes its name only once it is complete and checked to match the movie (size, frame
// times, orientation), so a copy that exists can stand in for the movie's pictures.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

namespace cvl::previewproxy {

// Frames between key frames at `fps` frames a second: a quarter of a second.
constexpr int keyFrameInterval(double fps) { return fps >= 8 ? int(fps / 4 + 0.5) : 2; }

// The copy's place: "<name>.preview.mov" beside the movie.
std::filesystem::path pathFor(const std::filesystem::path& movie);

// Whether a complete copy of `movie` is there, no older than the movie.
bool isReady(const std::filesystem::path& movie);

// Writes the copy of `movie` to `proxy`, through a temporary file beside it that takes the name
// only when the copy is complete and matches. Returns false, leaving nothing behind, when `stop`
// fired or when the disk would be left with less than `keepFree` bytes (by default 2 GiB or the
// movie's own size, whichever is more: the copy is only a convenience, and must never take the room
// a recording or a project save needs); throws MediaError (after removing what it wrote) when the movie cannot be read, the copy
// cannot be written, or it would not match the movie (a rotated movie, a stream whose times the
// copy cannot keep). Runs on the calling thread, which it lowers in priority for the time it
// takes: the encoder's threads inherit that, so the copy takes only time the machine has spare.
bool make(const std::filesystem::path& movie, const std::filesystem::path& proxy, std::stop_token stop = {},
          std::optional<std::uintmax_t> keepFree = std::nullopt);

// The temporary file a copy of `movie` is written under: "<name>.preview.part.mov" beside it.
std::filesystem::path partPathFor(const std::filesystem::path& movie);

// Removes the temporary file that a copy of `movie` cut off by a killed process left behind
// (hundreds of megabytes that nothing else would ever remove); the one a copy running in this
// process is writing is kept. Returns whether a file was removed. Any thread.
bool removeLeftover(const std::filesystem::path& movie);

}  // namespace cvl::previewproxy
