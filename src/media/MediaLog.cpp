#include "media/MediaLog.h"

#include <syslog.h>

#include <cstdarg>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace cvl {

namespace {

// Set once at start, before the libraries run; only read afterwards.
MediaLogSink& routedSink() {
    static MediaLogSink sink;
    return sink;
}

void forwardLine(void* context, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;  // larger levels are the chattier ones
    // A line may come in pieces; each thread gathers its own.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[1024];
    av_log_format_line2(context, level, format, args, piece, sizeof piece, &printPrefix);
    pending += piece;
    if (pending.empty() || pending.back() != '\n') return;
    pending.pop_back();
    if (const MediaLogSink& sink = routedSink(); sink && !pending.empty())
        sink(level <= AV_LOG_ERROR ? MediaLogLevel::error : MediaLogLevel::warning, pending);
    pending.clear();
}

}  // namespace

void quietMediaLibraryLogs() { av_log_set_level(AV_LOG_ERROR); }

void silenceMediaLibraryLogs() { av_log_set_level(AV_LOG_QUIET); }

void routeMediaLibraryLogs(MediaLogSink sink) {
    routedSink() = std::move(sink);
    // The libraries skip formatting what the level leaves out.
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(forwardLine);
}

void sendMediaLibraryLogsToSystemLog(const char* ident) {
    ::openlog(ident, LOG_PID, LOG_USER);
    routeMediaLibraryLogs([](MediaLogLevel level, std::string_view line) {
        ::syslog(level == MediaLogLevel::error ? LOG_ERR : LOG_WARNING, "%.*s", int(line.size()), line.data());
    });
}

}  // namespace cvl
