/*
 * Makes the preview player, whose callbacks run on the thread of the QCoreApplication object.
 */
#include "editor/PlayerGlue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/SoundOutput.h"

namespace cvl {

MainExecutor qtMainExecutor() {
    return [](std::function<void()> f) {
        // Queued even when posted from that same thread, so f never runs inside the caller.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
    };
}

std::unique_ptr<Player> makePreviewPlayer() {
    return std::make_unique<Player>(qtMainExecutor(),
                                    []() -> std::unique_ptr<AudioOutput> { return SoundOutput::open(); });
}

}  // namespace cvl
