#include "capture/HotKeys.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include <array>

#include "media/MediaError.h"

namespace cvl {

namespace {

// Mac ANSI virtual key codes 0...53 and the X key symbol each stands for (0: none).
constexpr std::array<std::uint32_t, 54> kKeysyms = {
    'a', 's',    'd',  'f',    'h', 'g', 'z',    'x', 'c',    'v',   // 0-9
    0,   'b',    'q',  'w',    'e', 'r', 'y',    't', '1',    '2',   // 10-19 (10: the ISO section key)
    '3', '4',    '6',  '5',    '=', '9', '7',    '-', '8',    '0',   // 20-29
    ']', 'o',    'u',  '[',    'i', 'p', 0xff0d, 'l', 'j',    '\'',  // 30-39 (36: Return)
    'k', ';',    '\\', ',',    '/', 'n', 'm',    '.', 0xff09, ' ',   // 40-49 (48: Tab)
    '`', 0xff08, 0,    0xff1b,                                       // 50-53 (51: BackSpace, 53: Escape)
};

}  // namespace

HotKeys& HotKeys::shared() {
    static HotKeys* registry = new HotKeys();  // lives until the process ends, as its hot keys do
    return *registry;
}

HotKeys::HotKeys() = default;

// The connections to the event dispatcher and the socket notifier end with context_, which goes
// before the service they use.
HotKeys::~HotKeys() = default;

std::optional<std::uint32_t> HotKeys::keysymForKeyCode(int key) {
    if (key < 0 || key >= static_cast<int>(kKeysyms.size()) || kKeysyms[key] == 0) return std::nullopt;
    return kKeysyms[key];
}

std::uint32_t HotKeys::modifiersForCarbonMask(int mods) {
    std::uint32_t out = 0;
    if (mods & kCommandKey) out |= kHotKeySuper;
    if (mods & kShiftKey) out |= kHotKeyShift;
    if (mods & kOptionKey) out |= kHotKeyAlt;
    if (mods & kControlKey) out |= kHotKeyControl;
    return out;
}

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

HotKeys::Registration HotKeys::registerHotKey(std::uint32_t id, int key, int mods, Callback callback) {
    if (!installed_) {
        installed_ = true;  // set first: a failed installation is not tried again
        install();
    }
    handlers_[id] = std::move(callback);

    std::optional<HotKeyRef> ref;
    std::optional<std::uint32_t> keysym = keysymForKeyCode(key);
    Registration answer = Registration::unavailable;
    if (service_ && keysym) {
        ref = service_->registerHotKey(*keysym, modifiersForCarbonMask(mods), HotKeyId{id});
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
