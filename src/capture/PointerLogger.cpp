#include "capture/PointerLogger.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>

#include "media/MediaError.h"
#include "platform/HostClock.h"

namespace cvl {

bool PointerLog::addSample(double t, ScreenPoint p) {
    if (!samples.empty()) {
        const Sample& last = samples.back();
        if (last.p == p && t - last.t < 0.5) return false;
    }
    samples.push_back({t, p});
    return true;
}

PointerLog::Result PointerLog::result(double firstFrame, const ScreenRect& region, double duration) const {
    Result out;
    ScreenRect r = region;
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    if (!(r.width > 0) || !(r.height > 0)) return out;

    const double F = firstFrame;
    const double D = duration;
    for (const Sample& s : samples) {
        const double d = s.t - F;
        if (!(d >= -0.25 && d <= D + 0.25)) continue;
        out.cursor.push_back(CursorSample{std::max(d, 0.0), (s.p.x - r.x) / r.width, (s.p.y - r.y) / r.height});
    }
    for (const Click& c : clicks) {
        const double d = c.t - F;
        if (!(d >= 0 && d <= D)) continue;
        const double x = (c.p.x - r.x) / r.width;
        const double y = (c.p.y - r.y) / r.height;
        if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) continue;
        ClickEvent e;  // a fresh random identifier
        e.t = d;
        e.x = x;
        e.y = y;
        e.right = c.right;
        out.clicks.push_back(e);
    }
    for (double k : keys) {
        const double d = k - F;
        if (d >= 0 && d <= D) out.keys.push_back(d);
    }
    return out;
}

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
        });
    }
    if (!input_) return;

    if (auto token = input_->addGlobalMonitor(
            kMouseDownMask, [this](InputEventType type) { click(type == InputEventType::rightMouseDown); })) {
        monitors_.push_back(*token);
    }
    // Trust is judged once, now: permission given during the recording does not start key logging.
    if (input_->keyMonitoringAllowed()) {
        if (auto token =
                input_->addGlobalMonitor(kKeyDownMask, [this](InputEventType) { log_.keys.push_back(hostNow()); })) {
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
        for (InputMonitorToken token : monitors_) input_->removeMonitor(token);
    }
    monitors_.clear();
    input_.reset();
}

void PointerLogger::sample() {
    if (!input_) return;
    input_->dispatchPending();  // presses that arrived with the last reply come first, in order
    std::optional<ScreenPoint> p = input_->pointerPosition();
    if (!p) return;
    log_.addSample(hostNow(), *p);
}

void PointerLogger::click(bool right) {
    // The position now, when the handler runs, not where the press happened.
    std::optional<ScreenPoint> p = input_ ? input_->pointerPosition() : std::nullopt;
    if (!p) return;
    log_.clicks.push_back({hostNow(), *p, right});
}

}  // namespace cvl
