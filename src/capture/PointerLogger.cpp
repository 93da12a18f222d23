#include "capture/PointerLogger.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "base/MediaError.h"
#include "platform/HostClock.h"

namespace cvl {

// The log on disk: entries gather in memory and are appended with one write at least every half
// second; the facts (region, first frame, webcam start) are written at once.
class PointerLogger::File {
public:
    explicit File(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)) {}
    ~File() {
        flush();
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void add(const std::string& line) {
        if (fd_ >= 0) pending_ += line;
    }
    void flushIfDue() {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastFlush_ < kFlushInterval) return;
        flush();
    }
    void flush() {
        lastFlush_ = std::chrono::steady_clock::now();
        std::size_t done = 0;
        while (fd_ >= 0 && done < pending_.size()) {
            const ssize_t put = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A full disk: the log in memory still serves a normal stop.
                ::close(fd_);
                fd_ = -1;
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        pending_.clear();
    }

private:
    static constexpr std::chrono::milliseconds kFlushInterval{500};
    int fd_;
    std::string pending_;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

// The sampling tick: an exact-period timer whose readiness the main loop watches.
struct PointerLogger::Timer {
    InputTicker ticker{kSampleInterval};
    QSocketNotifier notifier{ticker.fd(), QSocketNotifier::Read};
    QMetaObject::Connection beforeSleep;

    ~Timer() { QObject::disconnect(beforeSleep); }
};

PointerLogger::PointerLogger() = default;

PointerLogger::~PointerLogger() { stop(); }

void PointerLogger::start() {
    if (timer_) return;
    try {
        input_ = std::make_unique<InputMonitor>();
    } catch (const MediaError&) {
        input_.reset();  // no display: every tick and press is skipped
    }

    try {
        timer_ = std::make_unique<Timer>();
    } catch (const MediaError&) {
        // A timer the system refuses leaves the log without samples; the monitors still run.
    }
    if (timer_) {
        QObject::connect(&timer_->notifier, &QSocketNotifier::activated, [this] {
            if (timer_->ticker.acknowledge() > 0) sample();
            if (file_) file_->flushIfDue();
        });
    }
    if (!input_) return;

    if (auto token = input_->addGlobalMonitor(kMouseDownMask, [this](const InputEvent& event) {
            click(event.time, event.type == InputEventType::rightMouseDown);
        })) {
        monitors_.push_back(*token);
    }
    // Trust is judged once, now: permission given during the recording does not start key logging.
    if (input_->keyMonitoringAllowed()) {
        if (auto token = input_->addGlobalMonitor(kKeyDownMask, [this](const InputEvent& event) {
                log_.keys.push_back(event.time);
                if (file_) file_->add(RecordingLog::keyLine(log_.keys.back()));
            })) {
            monitors_.push_back(*token);
        }
    }
    inputNotifier_ = std::make_unique<QSocketNotifier>(input_->fd(), QSocketNotifier::Read);
    QObject::connect(inputNotifier_.get(), &QSocketNotifier::activated, [this] {
        input_->dispatchPending();
        if (input_->connectionBroken()) inputNotifier_->setEnabled(false);  // the X server went away
    });
    // Replies read by a pointer query can leave events queued in the connection without the socket
    // turning readable again; drain them before the loop sleeps.
    if (timer_) {
        if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
            timer_->beforeSleep = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                                   [this] { input_->dispatchPending(); });
        }
    }
}

void PointerLogger::stop() {
    timer_.reset();
    inputNotifier_.reset();
    if (input_) {
        // A press made just before the stop may still be on its way, or read but not yet handled
        // while a busy main loop ran other work: take in everything the server sent until now.
        if (!monitors_.empty() && !input_->connectionBroken()) {
            input_->sync();
            input_->dispatchPending();
        }
        for (InputMonitorToken token : monitors_) input_->removeMonitor(token);
    }
    if (file_) file_->flush();
    monitors_.clear();
    input_.reset();
}

void PointerLogger::keepOnDisk(const std::filesystem::path& file, const ScreenRect& region) {
    file_ = std::make_unique<File>(file);
    file_->add(RecordingLog::headerLine());
    file_->add(RecordingLog::regionLine(region));
    file_->flush();
}

void PointerLogger::noteFirstFrame(double t) {
    if (!file_) return;
    file_->add(RecordingLog::firstFrameLine(t));
    file_->flush();
}

void PointerLogger::noteWebcamStart(double t) {
    if (!file_) return;
    file_->add(RecordingLog::webcamLine(t));
    file_->flush();
}

void PointerLogger::sample() {
    if (!input_) return;
    input_->dispatchPending();  // presses that arrived with the last reply come first, in order
    std::optional<ScreenPoint> p = input_->pointerPosition();
    if (!p) return;
    const double t = hostNow();
    if (log_.addSample(t, *p) && file_) file_->add(RecordingLog::sampleLine(log_.samples.back()));
}

void PointerLogger::click(double t, bool right) {
    // The position now, when the handler runs, not where the press happened; the time is the
    // press's own.
    std::optional<ScreenPoint> p = input_ ? input_->pointerPosition() : std::nullopt;
    if (!p) return;
    log_.clicks.push_back({t, *p, right});
    if (file_) file_->add(RecordingLog::clickLine(log_.clicks.back()));
}

}  // namespace cvl
