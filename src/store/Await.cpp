#include "store/Await.h"

namespace cvl {

QThreadPool& workPool() {
    // Destroyed with the program's other statics, waiting for the work still running: an export or
    // an import is never cut off halfway by a normal exit.
    struct Pool : QThreadPool {
        // Most of its work waits rather than computes; an export makes threads of its own.
        Pool() { setMaxThreadCount(64); }
    };
    static Pool pool;
    return pool;
}

void onMainThread(QPointer<QObject> context, std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // the program is ending: nobody is left to answer
    QMetaObject::invokeMethod(
        app,
        [context = std::move(context), fn = std::move(fn)] {
            if (context) fn();
        },
        Qt::QueuedConnection);
}

}  // namespace cvl
