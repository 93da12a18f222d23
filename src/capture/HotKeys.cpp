#include "capture/HotKeys.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include "base/MediaError.h"

namespace cvl {

HotKeys& HotKeys::shared() {
    static HotKeys* registry = new HotKeys();  // lives until the process ends, as its hot keys do
    return *registry;
}

HotKeys::HotKeys() = default;

// The connections to the event dispatcher and the socket notifier end with context_, which goes
// before the service they use.
HotKeys::~HotKeys() = default;

void HotKeys::install() {
    context_ = std::make_unique<QObject>();
    try {
        service_ = std::make_unique<HotKeyService>();
    } catch (const MediaError&) {
        return;  // no X display: every registration is refused
    }
    service_->installHandler([this](const HotKeyEvent& event) { return handleEvent(event); });
    notifier_ = std::make_unique<QSocketNotifier>(service_->fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] {
        service_->dispatchPending();
        if (service_->connectionBroken()) notifier_->setEnabled(false);  // the X server went away
    });
    // Replies read while registering can leave events queued without the socket turning readable.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, context_.get(),
                         [this] { service_->dispatchPending(); });
    }
}

HotKeys::Registration HotKeys::registerHotKey(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifiers,
                                              Callback callback) {
    if (!installed_) {
        installed_ = true;  // set first: a failed installation is not tried again
        install();
    }
    handlers_[id] = std::move(callback);

    std::optional<HotKeyRef> ref;
    Registration answer = Registration::unavailable;
    if (service_) {
        ref = service_->registerHotKey(keysym, modifiers, HotKeyId{id});
        if (ref)
            answer = Registration::registered;
        else if (service_->lastRefusal() == HotKeyRefusal::taken)
            answer = Registration::taken;
    }
    refs_.push_back(ref);
    return answer;
}

int HotKeys::handleEvent(const HotKeyEvent& event) {
    const std::uint32_t id = event.id.id;
    if (context_) {
        QMetaObject::invokeMethod(
            context_.get(), [this, id] { runCallback(id); }, Qt::QueuedConnection);
    }
    return 0;
}

void HotKeys::runCallback(std::uint32_t id) {
    auto it = handlers_.find(id);
    if (it == handlers_.end() || !it->second) return;
    Callback callback = it->second;  // a callback may register again and replace itself
    callback();
}

}  // namespace cvl
