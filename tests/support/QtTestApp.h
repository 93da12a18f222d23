#pragma once
// One QCoreApplication per test process, made on first use, for code that needs the main thread's
// Qt event loop (socket notifiers, queued calls). Safe to use from several test files.

#include <QCoreApplication>
#include <QTest>

#include <chrono>
#include <functional>

namespace cvl::test {

inline QCoreApplication* qtApp() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "cvl-tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // kept for the life of the process
    }
    return QCoreApplication::instance();
}

// Runs the main thread's event loop until `done` answers true or `timeout` passes; answers `done()`.
inline bool runLoopUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    qtApp();
    return QTest::qWaitFor(done, int(timeout.count()));
}

// Runs the event loop for `span`, whatever happens.
inline void runLoopFor(std::chrono::milliseconds span) {
    qtApp();
    QTest::qWait(int(span.count()));
}

}  // namespace cvl::test
