#pragma once
// The media libraries print their own progress and statistics lines (encoder summaries, muxer
// notes) to standard error. The program writes no log of its own, so its entry points call this
// once at start to keep only the libraries' error lines.

namespace cvl {

void quietMediaLibraryLogs();

// No library lines at all, for programs whose standard error carries a format of their own (the
// probe's JSON).
void silenceMediaLibraryLogs();

}  // namespace cvl
