#pragma once
// The media libraries print their own progress and statistics lines (encoder summaries, muxer
// notes) to standard error. The program writes no log of its own, so its entry points call this
// once at start to keep only the libraries' error lines.

namespace cvl {

void quietMediaLibraryLogs();

}  // namespace cvl
