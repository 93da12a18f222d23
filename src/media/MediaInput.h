#pragma once
// The one way the media layer opens a file for demuxing (movies, imports, pictures).
//
// Only a regular file is opened, and it is opened without blocking (a pipe or a device planted
// under a movie's name cannot hang the caller); every read then goes through that one descriptor,
// so the file checked is the file read. Only the container formats a movie (or a picture) can be
// in are accepted: FFmpeg's other demuxers (its text reader, raw streams, playlists that open
// further files) never see our input. A stop token ends a read that is under way: FFmpeg's
// interrupt callback and our read function both watch it.
//
// Any thread; the returned context belongs to the caller (one thread at a time, as FFmpeg's).
// Only src/media includes this header.

#include <filesystem>
#include <stop_token>
#include <string>

#include "media/Ffmpeg.h"

namespace cvl {

enum class MediaInputKind { movie, picture };

// Opens and identifies `file` (container headers only; avformat_find_stream_info is the caller's).
// Throws MediaError with a sentence naming the file: missing, a folder, not a regular file, not a
// container of the kind asked for (a still picture given as a movie is of the kind
// MediaError::Kind::notMovie), or
// a read error. `stop` may be a default token (never stops).
AvInputFormatPtr openMediaInput(const std::filesystem::path& file, MediaInputKind kind, std::stop_token stop = {});

// The demuxers accepted for each kind, as a comma-separated list of FFmpeg's short names.
const char* allowedDemuxers(MediaInputKind kind);

}  // namespace cvl
