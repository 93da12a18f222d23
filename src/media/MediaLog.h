#pragma once
// The media libraries print their own progress and statistics lines (encoder summaries, muxer
// notes) to standard error. The program writes no log of its own, so its entry points call one of
// these once at start, before any media work, to keep those lines off standard error.

#include <functional>
#include <string_view>

namespace cvl {

void quietMediaLibraryLogs();

// No library lines at all, for programs whose standard error carries a format of their own (the
// probe's JSON).
void silenceMediaLibraryLogs();

// Hands each library line at warning level or above to `sink`, whole and without its line end,
// and drops the rest. The libraries write from their own threads: `sink` is called on whichever
// thread wrote the line and must be safe for that. An empty `sink` drops every line.
enum class MediaLogLevel { warning, error };
using MediaLogSink = std::function<void(MediaLogLevel, std::string_view line)>;
void routeMediaLibraryLogs(MediaLogSink sink);

// routeMediaLibraryLogs to the system log (syslog, which the journal keeps on systemd desktops)
// under the name `ident`: the warnings stay where a person looking into a problem finds them,
// away from the terminal the application was started from.
void sendMediaLibraryLogsToSystemLog(const char* ident);

}  // namespace cvl
