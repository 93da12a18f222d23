#pragma once
// One QCoreApplication per test process, made on first use, for code that needs the main thread's
// Qt event loop (socket notifiers, queued calls). Safe to use from several test files.

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>
#include <thread>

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
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Runs the event loop for `span`, whatever happens.
inline void runLoopFor(std::chrono::milliseconds span) {
    runLoopUntil([] { return false; }, span);
}

}  // namespace cvl::test
