#include "editor/PlayerGlue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace cvl {

MainExecutor qtMainExecutor() {
    return [](std::function<void()> f) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
    };
}

std::unique_ptr<Player> makePreviewPlayer() { return std::make_unique<Player>(qtMainExecutor()); }

}  // namespace cvl
