#include "capture/WebcamRecorder.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include "base/Dispatch.h"
#include "platform/HostClock.h"

namespace cvl {

namespace {

// Runs `fn` on the main thread's event loop.
void onMainThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;  // no event loop to answer on: the process is ending
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// The blocking camera calls, off the main thread, one after another: a camera being closed by one
// recorder is closed before the next recorder opens it. The queue lives until the process ends,
// which joins its thread once the calls posted by then are done.
void offMainThread(std::function<void()> fn) {
    static SerialQueue cameraCalls("corvella.camera.calls", "cvl.camera.call");
    cameraCalls.post([fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {}
    });
}

// The hand-over between the main thread and the writer's notices, kept apart from the main-thread
// state so that a notice on a camera thread never holds the last reference to anything of Qt's.
struct Handover {
    struct Locked {
        std::function<void(bool)> startWaiter;
        std::function<void()> stopWaiter;
        std::optional<double> started;
    };
    Guarded<Locked> lock;

    template <class F>
    static F take(F& slot) {
        F out = std::move(slot);
        slot = nullptr;
        return out;
    }

    std::function<void(bool)> takeStartWaiter() { return take(lock.lock()->startWaiter); }
    std::function<void()> takeStopWaiter() { return take(lock.lock()->stopWaiter); }

    void began() {
        std::function<void(bool)> waiter;
        {
            auto locked = lock.lock();
            locked->started = hostNow();
            waiter = take(locked->startWaiter);
        }
        if (waiter) waiter(true);
    }

    void ended() {
        std::function<void(bool)> startWaiter;
        std::function<void()> stopWaiter;
        {
            auto locked = lock.lock();
            startWaiter = take(locked->startWaiter);
            stopWaiter = take(locked->stopWaiter);
        }
        if (startWaiter) startWaiter(false);  // the file ended before it was reported as begun
        if (stopWaiter) stopWaiter();
    }
};

}  // namespace

struct WebcamRecorder::Shared : std::enable_shared_from_this<WebcamRecorder::Shared> {
    std::optional<CameraSource> source;  // empty: the default camera
    Timeouts timeouts;
    std::shared_ptr<CameraSession> session = std::make_shared<CameraSession>();
    std::shared_ptr<WebcamWriter> writer = std::make_shared<WebcamWriter>();
    std::shared_ptr<Handover> handover = std::make_shared<Handover>();

    // Main thread only.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();  // timers die with the recorder
    std::function<void(bool)> startDone;
    bool startAnswered = false;
    bool startWaiterStored = false;  // the writer was asked for the file; its notices may answer
    std::function<void()> stopDone;
    bool stopAnswered = false;
    bool fileEnded = false;

    void answerStart(bool ok) {
        if (startAnswered) return;
        startAnswered = true;
        if (auto done = std::move(startDone)) done(ok);
    }

    void start(const std::filesystem::path& path) {
        std::weak_ptr<Shared> weak = weak_from_this();
        QTimer::singleShot(timeouts.start, context.get(), [weak] {
            if (auto s = weak.lock()) {
                // Whoever takes the waiter answers it: when a start notice took it first, its true
                // is already on the way; a notice that comes later finds nothing.
                if (s->startWaiterStored && !s->handover->takeStartWaiter()) return;
                s->answerStart(false);
            }
        });

        std::optional<CameraSource> camera = source ? source : defaultVideoCamera();
        if (!camera) return answerStart(false);
        std::shared_ptr<CameraDeviceInput> input;
        try {
            input = std::make_shared<CameraDeviceInput>(*camera);
        } catch (const MediaError&) {
            return answerStart(false);
        }
        if (!session->canAddInput(*input)) return answerStart(false);
        session->addInput(input);
        session->setFrameHandler(writer->frames());

        offMainThread([session = session, weak, path] {
            session->startRunning();
            onMainThread([weak, path] {
                if (auto s = weak.lock()) s->afterStartRunning(path);
            });
        });
    }

    void afterStartRunning(const std::filesystem::path& path) {
        if (startAnswered) return;  // gave up meanwhile
        if (!session->isRunning()) return answerStart(false);
        std::weak_ptr<Shared> weak = weak_from_this();
        startWaiterStored = true;
        handover->lock.lock()->startWaiter = [weak](bool ok) {
            onMainThread([weak, ok] {
                if (auto s = weak.lock()) s->answerStart(ok);
            });
        };
        std::weak_ptr<Handover> notices = handover;
        writer->start(path, WebcamWriter::Notices{[notices] {
                                                     if (auto h = notices.lock()) h->began();
                                                 },
                                                 [notices](const std::optional<MediaError>&) {
                                                     if (auto h = notices.lock()) h->ended();
                                                 }});
    }

    void releaseStopWaiter() {
        if (auto waiter = handover->takeStopWaiter()) waiter();
    }

    void stop() {
        if (!writer->isWriting()) return afterFileEnded();
        std::weak_ptr<Shared> weak = weak_from_this();
        handover->lock.lock()->stopWaiter = [weak] {
            onMainThread([weak] {
                if (auto s = weak.lock()) s->afterFileEnded();
            });
        };
        QTimer::singleShot(timeouts.stop, context.get(), [weak] {
            if (auto s = weak.lock()) s->releaseStopWaiter();
        });
        if (!writer->isWriting()) {
            // The file ended by itself before the waiter was stored; its notice may have missed it.
            releaseStopWaiter();
        } else {
            writer->stop();
        }
    }

    void afterFileEnded() {
        if (fileEnded) return;
        fileEnded = true;
        std::weak_ptr<Shared> weak = weak_from_this();
        offMainThread([session = session, weak] {
            session->stopRunning();
            onMainThread([weak] {
                if (auto s = weak.lock()) {
                    if (s->stopAnswered) return;
                    s->stopAnswered = true;
                    if (auto done = std::move(s->stopDone)) done();
                }
            });
        });
    }
};

WebcamRecorder::WebcamRecorder() : shared_(std::make_shared<Shared>()) {}

WebcamRecorder::WebcamRecorder(CameraSource source) : WebcamRecorder(std::move(source), Timeouts{}) {}

WebcamRecorder::WebcamRecorder(CameraSource source, Timeouts timeouts) : shared_(std::make_shared<Shared>()) {
    shared_->source = std::move(source);
    shared_->timeouts = timeouts;
}

WebcamRecorder::~WebcamRecorder() {
    // Ends the file and closes the camera on a thread of their own; answers still pending are
    // dropped with the shared state they would need.
    offMainThread([session = shared_->session, writer = shared_->writer]() mutable {
        writer->stop();
        session->stopRunning();
        session.reset();
        writer.reset();
    });
}

void WebcamRecorder::start(const std::filesystem::path& path, std::function<void(bool)> done) {
    if (shared_->startDone || shared_->startAnswered) {
        // One start per recorder.
        onMainThread([done = std::move(done)] {
            if (done) done(false);
        });
        return;
    }
    shared_->startDone = std::move(done);
    shared_->start(path);
}

void WebcamRecorder::stop(std::function<void()> done) {
    if (shared_->stopDone || shared_->fileEnded) {
        onMainThread([done = std::move(done)] {
            if (done) done();
        });
        return;
    }
    shared_->stopDone = std::move(done);
    shared_->stop();
}

std::optional<double> WebcamRecorder::started() const { return shared_->handover->lock.lock()->started; }

void WebcamRecorder::fileBegan() { shared_->handover->began(); }

void WebcamRecorder::fileEnded() { shared_->handover->ended(); }

}  // namespace cvl
