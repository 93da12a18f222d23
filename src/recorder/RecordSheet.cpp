/*
 * Builds the dialog once and then keeps it in step with the Recorder through one method,
 * refresh(). A user's action calls a Recorder setter or starts one of its coroutines; the
 * Recorder's change signals come back to refresh(), which rewrites the controls from the getters
 * with their own signals blocked, so the loop ends there. Showing passes through setVisible(),
 * which places the sheet, and showEvent(), which reloads the lists. Closing passes through done(),
 * which lowers the Recorder's flag.
 */
#include "recorder/RecordSheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include <cmath>

#include "recorder/Recorder.h"
#include "store/ProjectStore.h"
#include "ui/Brand.h"
#include "ui/Symbols.h"
#include "ui/TintedToggle.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

// Adding a widget to the layout makes it a child of the new row, so hiding the row hides the label
// and its control together. With `stretch` the spare width goes after the last child instead of
// widening the children.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> widgets, bool stretch = false) {
    auto* w = new QWidget(parent);
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* child : widgets) layout->addWidget(child);
    if (stretch) layout->addStretch(1);
    return w;
}

// Plain text keeps angle brackets in a message from being read as markup. Word wrap makes the
// height depend on the width, which refresh() allows for when it sizes the sheet.
QLabel* wrapping(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// One segmented control: the segments joined in a row with one outline, rounded at its two ends,
// the chosen segment filled with the accent colour.
void styleSegments(QWidget* row, QButtonGroup* group) {
    const QList<QAbstractButton*> buttons = group->buttons();
    const QPalette pal = row->palette();
    const QString accent = Brand::accentColor().name(QColor::HexRgb);
    const QString edge = pal.color(QPalette::Mid).name(QColor::HexRgb);
    // Every segment drops its left border and shows the right border of its neighbour there, so
    // the line between two segments is one pixel wide and not two. The first segment gets its left
    // border back.
    QString css = QStringLiteral(
                      "QPushButton[segment] { background: %1; color: %2; border: 1px solid %3; border-left: none; "
                      "border-radius: 0px; padding: 4px 14px; min-height: 18px; }"
                      "QPushButton[segment]:hover:!checked { background: %4; }"
                      "QPushButton[segment]:checked { background: %5; color: white; border-color: %5; }"
                      "QPushButton[segment=\"first\"] { border-left: 1px solid %3; border-top-left-radius: 6px; "
                      "border-bottom-left-radius: 6px; }"
                      "QPushButton[segment=\"first\"]:checked { border-left-color: %5; }"
                      "QPushButton[segment=\"last\"] { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }")
                      .arg(pal.color(QPalette::Button).name(QColor::HexRgb), pal.color(QPalette::ButtonText).name(QColor::HexRgb),
                           edge, pal.color(QPalette::Midlight).name(QColor::HexRgb), accent);
    for (int i = 0; i < buttons.size(); ++i) {
        // With three buttons, index 0 is "first", 1 "middle" and 2 "last". The properties are set
        // before the style sheet is, because a selector on a property is matched when the style is
        // applied and not again when the property changes.
        buttons[i]->setProperty("segment", i == 0 ? "first" : i == buttons.size() - 1 ? "last" : "middle");
        // Tab still reaches a segment, but a click does not move the focus to it.
        buttons[i]->setFocusPolicy(Qt::TabFocus);
    }
    row->setStyleSheet(css);
}

// Without a default case a compiler can warn when a kind is added and has no text here. The line
// after the switch serves values outside the enum.
const char* kindText(RecordKind kind) {
    switch (kind) {
        case RecordKind::display: return "Whole display";
        case RecordKind::window: return "A window";
        case RecordKind::area: return "An area";
    }
    return "";
}

}  // namespace

// Widgets appear from top to bottom in the order they are added. refresh() comes last because it
// uses the control members without null checks. The recorder is held by reference and must outlive
// the sheet; the store is held by a guarded pointer that turns null when the store goes.
RecordSheet::RecordSheet(Recorder& recorder, ProjectStore& store, QWidget* parent)
    : QDialog(parent), recorder_(recorder), store_(&store) {
    setObjectName(QStringLiteral("recordSheet"));
    setWindowTitle(QStringLiteral("New recording"));
    if (parent) setWindowModality(Qt::WindowModal);
    QPalette tinted = palette();
    tinted.setColor(QPalette::Highlight, Brand::accentColor());
    tinted.setColor(QPalette::HighlightedText, Qt::white);
    setPalette(tinted);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->setContentsMargins(22, 22, 22, 22);

    auto* title = new QLabel(QStringLiteral("New recording"), this);
    title->setObjectName(QStringLiteral("title"));
    QFont titleFont = textFont(TextStyle::title2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* spinner = new QProgressBar(this);
    spinner->setRange(0, 0);  // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 10);
    loadingRow_ = row(this, {spinner, new QLabel(QStringLiteral("Looking for displays and windows…"), this)}, true);
    loadingRow_->setObjectName(QStringLiteral("loading"));
    layout->addWidget(loadingRow_);

    messageBlock_ = new QWidget(this);
    auto* messageLayout = new QVBoxLayout(messageBlock_);
    messageLayout->setContentsMargins(0, 0, 0, 0);
    message_ = wrapping(QString(), messageBlock_);
    message_->setObjectName(QStringLiteral("message"));
    QPalette problem = message_->palette();
    problem.setColor(QPalette::WindowText, Brand::cutColor());
    message_->setPalette(problem);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* privacy = new QPushButton(QStringLiteral("Open Privacy settings"), messageBlock_);
    privacy->setObjectName(QStringLiteral("openPrivacySettings"));
    // Push buttons in a dialog are auto-default, so one with the focus would take the Enter key.
    // Turning that off here and on the other buttons leaves Enter to the start button.
    privacy->setAutoDefault(false);
    auto* tryAgain = new QPushButton(QStringLiteral("Try again"), messageBlock_);
    tryAgain->setObjectName(QStringLiteral("tryAgain"));
    tryAgain->setAutoDefault(false);
    messageLayout->addWidget(message_);
    messageLayout->addWidget(row(messageBlock_, {privacy, tryAgain}, true));
    layout->addWidget(messageBlock_);
    connect(privacy, &QPushButton::clicked, this, [this] { recorder_.openPrivacySettings(); });
    // The recorder is the context object and the lambda captures nothing else, so this connection
    // never touches the sheet. The task is let go; its outcome arrives through the recorder's
    // signals.
    connect(tryAgain, &QPushButton::clicked, &recorder_,
            [r = &recorder_] { [[maybe_unused]] auto t = r->loadContent(); });

    auto* kindRow = new QWidget(this);
    kindRow->setObjectName(QStringLiteral("recordKind"));
    kindRow->setAccessibleName(QStringLiteral("Record"));
    auto* kindLayout = new QHBoxLayout(kindRow);
    kindLayout->setContentsMargins(0, 0, 0, 0);
    kindLayout->addWidget(new QLabel(QStringLiteral("Record"), kindRow));
    auto* segments = new QHBoxLayout();
    segments->setSpacing(0);
    segments->setContentsMargins(0, 0, 0, 0);
    kinds_ = new QButtonGroup(this);
    kinds_->setExclusive(true);
    for (RecordKind kind : kAllRecordKinds) {
        auto* b = new QPushButton(QString::fromUtf8(kindText(kind)), kindRow);
        b->setCheckable(true);
        b->setAutoDefault(false);
        b->setObjectName(QStringLiteral("recordKind-") + QString::fromUtf8(rawValue(kind)));
        b->setProperty("kind", QString::fromUtf8(rawValue(kind)));
        // The enum value serves as the button's id, so a clicked id can be cast straight back to a
        // RecordKind, and kindButton() finds the button for a kind.
        kinds_->addButton(b, static_cast<int>(kind));
        segments->addWidget(b);
    }
    kindLayout->addLayout(segments);
    kindLayout->addStretch(1);
    styleSegments(kindRow, kinds_);
    layout->addWidget(kindRow);
    connect(kinds_, &QButtonGroup::idClicked, this, [this](int id) { recorder_.setKind(static_cast<RecordKind>(id)); });

    windowPicker_ = new QComboBox(this);
    windowPicker_->setObjectName(QStringLiteral("windowPicker"));
    windowPicker_->setAccessibleName(QStringLiteral("Window"));
    // The width follows the minimum of 24 characters set below and not the longest entry, so a
    // long window title cannot widen the row.
    windowPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    windowPicker_->setMinimumContentsLength(24);
    windowRow_ = row(this, {new QLabel(QStringLiteral("Window"), this), windowPicker_});
    // Index 1 is the combo box, after its label at 0, and it takes the spare width. The cast holds
    // because row() makes a QHBoxLayout.
    static_cast<QHBoxLayout*>(windowRow_->layout())->setStretch(1, 1);
    layout->addWidget(windowRow_);
    // activated is sent for a user's choice and not for setCurrentIndex(), so refilling the list
    // does not write an id back. The id travels as the item's data, which keeps it independent of
    // the order of the list.
    connect(windowPicker_, &QComboBox::activated, this,
            [this](int index) { recorder_.setWindowID(windowPicker_->itemData(index).value<std::uint32_t>()); });

    displayPicker_ = new QComboBox(this);
    displayPicker_->setObjectName(QStringLiteral("displayPicker"));
    displayPicker_->setAccessibleName(QStringLiteral("Display"));
    displayRow_ = row(this, {new QLabel(QStringLiteral("Display"), this), displayPicker_});
    static_cast<QHBoxLayout*>(displayRow_->layout())->setStretch(1, 1);
    layout->addWidget(displayRow_);
    connect(displayPicker_, &QComboBox::activated, this,
            [this](int index) { recorder_.setDisplayID(displayPicker_->itemData(index).value<std::uint32_t>()); });

    chooseArea_ = new QPushButton(QStringLiteral("Choose the area…"), this);
    chooseArea_->setObjectName(QStringLiteral("chooseArea"));
    chooseArea_->setAutoDefault(false);
    areaSize_ = new QLabel(this);
    areaSize_->setObjectName(QStringLiteral("areaSize"));
    areaSize_->setFont(digitsFont(TextStyle::body));
    areaRow_ = row(this, {chooseArea_, areaSize_}, true);
    layout->addWidget(areaRow_);
    connect(chooseArea_, &QPushButton::clicked, &recorder_,
            [r = &recorder_] { [[maybe_unused]] auto t = r->chooseArea(); });

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    // Ties a check box to one bool of RecordOptions through a member pointer. The slot copies the
    // current options, changes that one field and hands the whole back, so the other choices are
    // kept. toggled is also sent for setChecked(), which is why refresh() blocks the box first.
    const auto toggle = [&](const char* text, const char* name, bool RecordOptions::*field) {
        auto* box = new QCheckBox(QString::fromUtf8(text), this);
        box->setObjectName(QString::fromUtf8(name));
        tintToggle(box, Brand::accentColor());
        layout->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
            RecordOptions o = recorder_.options();
            o.*field = on;
            recorder_.setOptions(o);
        });
        return box;
    };
    microphone_ = toggle("Microphone", "microphoneToggle", &RecordOptions::microphone);
    systemSound_ = toggle("Sound from the computer", "systemSoundToggle", &RecordOptions::systemAudio);
    webcam_ = toggle("Webcam bubble", "webcamToggle", &RecordOptions::webcam);

    countdown_ = new QComboBox(this);
    countdown_->setObjectName(QStringLiteral("countdownPicker"));
    countdown_->setAccessibleName(QStringLiteral("Countdown"));
    countdown_->setMaximumWidth(260);
    // The data is the number of seconds, and 0 skips the countdown. refresh() looks the entry up
    // by this number, so a value without an entry, such as 10, would show an empty box.
    countdown_->addItem(QStringLiteral("None"), 0);
    countdown_->addItem(QStringLiteral("3 seconds"), 3);
    countdown_->addItem(QStringLiteral("5 seconds"), 5);
    layout->addWidget(row(this, {new QLabel(QStringLiteral("Countdown"), this), countdown_}, true));
    connect(countdown_, &QComboBox::activated, this, [this](int index) {
        RecordOptions o = recorder_.options();
        o.countdown = countdown_->itemData(index).toInt();
        recorder_.setOptions(o);
    });

    auto* note = wrapping(QString(), this);
    // Names only the ways to stop that this desktop has.
    const auto writeNote = [this, note] {
        note->setText(QStringLiteral("The real pointer is left out of the recording; the editor draws a smooth one "
                                     "and zooms in where you click. ") +
                      stopSentence(recorder_.stopWays()));
    };
    writeNote();
    connect(&recorder_, &Recorder::stopWaysChanged, this, writeNote);
    note->setObjectName(QStringLiteral("note"));
    note->setFont(textFont(TextStyle::callout));
    layout->addWidget(note);

    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancelRecording"));
    cancel_->setAutoDefault(false);
    start_ = new QPushButton(tintedSymbol("record.circle.fill", Qt::white), QStringLiteral("Start recording"), this);
    start_->setObjectName(QStringLiteral("startRecording"));
    start_->setDefault(true);
    // The prominent style: filled with the accent colour, white text; paler while disabled.
    const QColor accent = Brand::accentColor();
    QColor paler = accent;
    // The alpha has to be written as HexArgb below, since HexRgb would drop it and the disabled
    // button would look like the enabled one.
    paler.setAlphaF(0.45f);
    start_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 5px; "
                       "padding: 5px 12px; } QPushButton:disabled { background: %2; color: "
                       "rgba(255,255,255,170); }")
            .arg(accent.name(QColor::HexRgb), paler.name(QColor::HexArgb)));
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(start_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(start_, &QPushButton::clicked, this, [this] {
        // The store may have been destroyed while the sheet was open, and readiness is asked again
        // at the moment of the click, so start() gets a live store.
        if (!store_ || !recorder_.ready()) return;
        [[maybe_unused]] auto t = recorder_.start(*store_);
    });

    // The braced list needs one common pointer type, so a signal added here must have the same
    // signature as the others. One slot is enough because refresh() rereads everything.
    for (auto signal :
         {&Recorder::loadingChanged, &Recorder::messageChanged, &Recorder::kindChanged, &Recorder::displaysChanged,
          &Recorder::windowsChanged, &Recorder::displayIDChanged, &Recorder::windowIDChanged, &Recorder::areaChanged,
          &Recorder::optionsChanged, &Recorder::readyChanged}) {
        connect(&recorder_, signal, this, &RecordSheet::refresh);
    }
    connect(&recorder_, &Recorder::showSheetChanged, this, [this] {
        // done() hides the sheet before it lowers the flag, so on that path this test finds it
        // hidden and does not reject a second time. Raising the flag has no effect here.
        if (!recorder_.showSheet() && isVisible()) reject();
    });
    refresh();
}

// show() and open() pass through this virtual, so placing does not depend on how the sheet is
// shown. A call while it is already visible does not move it.
void RecordSheet::setVisible(bool visible) {
    // Placed before its native window is made and mapped, on its parent every time: moved only
    // once shown, the window manager sometimes kept it in the screen's corner.
    if (visible && !isVisible()) centreOnParent();
    QDialog::setVisible(visible);
}

void RecordSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The lists are fetched afresh each time the sheet is shown.
    [[maybe_unused]] auto t = recorder_.loadContent();
}

// accept() and reject() end here, and Escape goes through reject(). The base call comes first so
// that the sheet is already hidden when the flag falls and the showSheetChanged slot runs.
void RecordSheet::done(int result) {
    QDialog::done(result);
    recorder_.setShowSheet(false);
}

// Null when no button has this id; refresh() tests for that.
QAbstractButton* RecordSheet::kindButton(int kind) const { return kinds_->button(kind); }

void RecordSheet::centreOnParent() {
    const QWidget* parent = parentWidget() ? parentWidget()->window() : nullptr;
    // Without a visible parent the position is left alone and placed_ is not set, so moveEvent()
    // has nothing to enforce.
    if (!parent || !parent->isVisible()) return;
    refresh();  // the sheet's own size, as it will be shown
    const QRect around = parent->frameGeometry();
    // A parent frame at (100, 100) of 1200 x 800 and a sheet of 540 x 600 give (430, 200).
    QPoint topLeft(around.x() + (around.width() - width()) / 2, around.y() + (around.height() - height()) / 2);
    if (const QScreen* screen = parent->screen()) {
        // Its title bar stays on the screen.
        // The work area, unless the window manager has not said it yet.
        QRect room = screen->availableGeometry();
        if (room.width() < width() || room.height() < height()) room = screen->geometry();
        // std::clamp needs its lower bound not to exceed the upper. The inner max keeps that true
        // for a sheet larger than the room, which then sits at the left or top edge. On a room
        // 1920 wide from 0, right() is 1919, so a sheet of 540 may start at 1379 at the furthest.
        topLeft.setX(std::clamp(topLeft.x(), room.left(), std::max(room.left(), room.right() - width())));
        topLeft.setY(std::clamp(topLeft.y(), room.top(), std::max(room.top(), room.bottom() - height())));
    }
    move(topLeft);
    placed_ = topLeft;
}

void RecordSheet::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    // A window manager that places the new window by itself all the same is overruled once.
    if (!placed_ || !isVisible()) return;
    const QPoint wanted = *placed_;
    // Cleared before move(), because that move brings another moveEvent, which must find nothing
    // left to do. From then on the user can drag the sheet without it jumping back.
    placed_.reset();
    if (pos() != wanted) move(wanted);
}

// Rewrites the whole sheet from the recorder, whichever property changed, so it can be called at
// any time and as often as needed. It writes nothing back to the recorder.
void RecordSheet::refresh() {
    loadingRow_->setVisible(recorder_.loading());
    messageBlock_->setVisible(recorder_.hasMessage());
    message_->setText(recorder_.message());

    const RecordKind kind = recorder_.kind();
    if (QAbstractButton* b = kindButton(static_cast<int>(kind))) {
        const QSignalBlocker block(kinds_);
        // The group is exclusive, so checking this button unchecks the one before.
        b->setChecked(true);
    }
    windowRow_->setVisible(kind == RecordKind::window);
    displayRow_->setVisible(kind != RecordKind::window);
    areaRow_->setVisible(kind == RecordKind::area);

    {
        // clear() and the first addItem() change the current index, hence the block around the
        // refill. The choice is found again by its id; with no id, or one that is no longer
        // listed, the index is -1 and nothing shows as chosen.
        const QSignalBlocker block(displayPicker_);
        displayPicker_->clear();
        for (const auto& d : recorder_.displays()) displayPicker_->addItem(recorder_.displayName(d), d.displayID);
        const auto id = recorder_.displayID();
        displayPicker_->setCurrentIndex(id ? displayPicker_->findData(*id) : -1);
    }
    {
        const QSignalBlocker block(windowPicker_);
        windowPicker_->clear();
        for (const auto& w : recorder_.windows()) windowPicker_->addItem(recorder_.windowName(w), w.windowID);
        const auto id = recorder_.windowID();
        windowPicker_->setCurrentIndex(id ? windowPicker_->findData(*id) : -1);
    }

    // An area is picked on a chosen display; without one, the recorder's chooseArea() returns at
    // once.
    chooseArea_->setEnabled(recorder_.displayID().has_value());
    if (const auto area = recorder_.area()) {
        // Fractions are cut off, not rounded: 640.7 by 359.9 reads "640 × 359 points".
        areaSize_->setText(QStringLiteral("%1 × %2 points")
                               .arg(static_cast<long long>(std::trunc(area->width)))
                               .arg(static_cast<long long>(std::trunc(area->height))));
        areaSize_->setVisible(true);
    } else {
        areaSize_->clear();
        areaSize_->setVisible(false);
    }

    const RecordOptions o = recorder_.options();
    for (auto [box, on] :
         {std::pair{microphone_, o.microphone}, std::pair{systemSound_, o.systemAudio}, std::pair{webcam_, o.webcam}}) {
        // Without the block, setChecked() would send toggled and call setOptions() in the middle
        // of this refresh.
        const QSignalBlocker block(box);
        box->setChecked(on);
    }
    {
        const QSignalBlocker block(countdown_);
        countdown_->setCurrentIndex(countdown_->findData(o.countdown));
    }
    start_->setEnabled(recorder_.ready());

    // The width is fixed first because the wrapped texts take their height from it. Hidden rows
    // take no room in the layout, so the sheet grows and shrinks with the kind and the message; a
    // row shown or hidden after this point would not be counted.
    setFixedWidth(kWidth);
    if (layout()->hasHeightForWidth()) {
        setFixedHeight(layout()->totalHeightForWidth(kWidth));
    } else {
        setFixedHeight(layout()->totalSizeHint().height());
    }
}

}  // namespace cvl
