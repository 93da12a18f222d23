#include "media/MediaLog.h"

extern "C" {
#include <libavutil/log.h>
}

namespace cvl {

void quietMediaLibraryLogs() { av_log_set_level(AV_LOG_ERROR); }

void silenceMediaLibraryLogs() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace cvl
