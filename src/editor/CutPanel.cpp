/*
 * Shows the trim, the cuts, the sped-up sections and the sound choice of the project being edited,
 * and lets the user change them. A button either calls the editor model directly or copies its
 * project, changes the copy and sets it back. The panel holds no editing state of its own: the
 * model's change signals request a refresh, which reads the values back from the model. Rows for
 * cuts and speeds are rebuilt when their list no longer matches a key stored on their section.
 */
#include "editor/CutPanel.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "editor/EditorModel.h"
#include "editor/SectionTitle.h"
#include "editor/Styling.h"
#include "editor/ValueText.h"
#include "ui/Brand.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

QString rangeText(double start, double end) { return timeText(start) + QStringLiteral(" \u2013 ") + timeText(end); }

// A section of rows made again whenever its list changes: a heading, then one
// row per span with its text and an undo button.
void fillSpans(QWidget* section, const QString& heading, const std::vector<std::pair<QString, UUID>>& spans,
               const QString& undoLabel, const std::function<void(const UUID&)>& undo) {
    // The cast is unchecked, so a section must have a QVBoxLayout, as the constructor gives both
    // of them.
    auto* layout = static_cast<QVBoxLayout*>(section->layout());
    // Removed rows go later: the press on an undo button that removes its own row
    // is still being delivered.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden at once, so that an old row is not seen beside the new ones while it waits to
            // be deleted.
            w->hide();
            w->deleteLater();
        }
        // Taking an item out of the layout passes its ownership to the caller, and deleting it
        // does not delete the widget it held.
        delete item;
    }
    // The heading sits in the same layout and was removed with the rows, so it is made again too.
    layout->addWidget(new SectionTitle(heading, section));
    for (const auto& [text, id] : spans) {
        auto* row = new QWidget(section);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(text, row);
        label->setFont(digitsFont(TextStyle::body));
        auto* button = new QToolButton(row);
        makeBorderless(button, accentColour());
        button->setIcon(tintedSymbol("arrow.uturn.backward", accentColour()));
        button->setAccessibleName(undoLabel);
        button->setToolTip(undoLabel);
        // The handler keeps copies of the function and the id, because the caller's list and
        // function are gone by the time the button is pressed.
        QObject::connect(button, &QToolButton::clicked, section, [undo, id = id] { undo(id); });
        line->addWidget(label);
        line->addStretch(1);
        line->addWidget(button);
        layout->addWidget(row);
    }
    // An empty list hides the heading as well.
    section->setVisible(!spans.empty());
}

// Joins the id and text of each span, so adding, removing, reordering or a visible change of times
// or factor gives a new key. The leading mark makes the key of an empty list differ from a
// property that was never set, so the first refresh fills the section even then.
QString spanKey(const std::vector<std::pair<QString, UUID>>& spans) {
    QString key = QStringLiteral("#");
    for (const auto& [text, id] : spans) key += QString::fromStdString(id.text()) + text;
    return key;
}

}  // namespace

// Builds the fixed widgets and their connections once. Texts that depend on the project or the
// marks, such as those of the two mark buttons, are left to refresh().
CutPanel::CutPanel(EditorModel& model, QWidget* parent) : InspectorPage(parent), model_(model) {
    setObjectName(QStringLiteral("cut-panel"));
    rows()->addWidget(new SectionTitle(QStringLiteral("Trim"), this));
    kept_ = new QLabel(this);
    kept_->setObjectName(QStringLiteral("kept"));
    kept_->setFont(digitsFont(TextStyle::callout));
    rows()->addWidget(kept_);
    QHBoxLayout* trims = addRow();
    auto* trimStart = new QPushButton(QStringLiteral("Start here"), this);
    trimStart->setObjectName(QStringLiteral("trim-start"));
    auto* trimEnd = new QPushButton(QStringLiteral("End here"), this);
    trimEnd->setObjectName(QStringLiteral("trim-end"));
    auto* reset = new QToolButton(this);
    reset->setText(QStringLiteral("Reset"));
    reset->setObjectName(QStringLiteral("trim-reset"));
    makeBordered(trimStart);
    makeBordered(trimEnd);
    makeBorderless(reset, accentColour());
    trims->addWidget(trimStart);
    trims->addWidget(trimEnd);
    trims->addWidget(reset);
    trims->addStretch(1);

    rows()->addWidget(new SectionTitle(QStringLiteral("Cut or speed up a section"), this));
    auto* how = new QLabel(QStringLiteral("Move the playhead and mark where the section starts and ends."), this);
    how->setFont(textFont(TextStyle::callout));
    how->setWordWrap(true);
    rows()->addWidget(how);
    QHBoxLayout* marks = addRow();
    markIn_ = new QPushButton(this);
    markIn_->setObjectName(QStringLiteral("mark-in"));
    markIn_->setFont(digitsFont(TextStyle::body));
    markOut_ = new QPushButton(this);
    markOut_->setObjectName(QStringLiteral("mark-out"));
    markOut_->setFont(digitsFont(TextStyle::body));
    makeBordered(markIn_);
    makeBordered(markOut_);
    marks->addWidget(markIn_);
    marks->addWidget(markOut_);
    marks->addStretch(1);
    QHBoxLayout* actions = addRow();
    cut_ = new QPushButton(tintedSymbol("scissors", Qt::white), QStringLiteral("Cut out"), this);
    cut_->setObjectName(QStringLiteral("cut-selection"));
    makeProminent(cut_, Brand::cut.qColor());
    actions->addWidget(cut_);
    // The buttons are stored under the index of their factor, so speeds_ needs a place for each
    // entry of speedChoices.
    for (std::size_t i = 0; i < speedChoices.size(); ++i) {
        auto* b = new QPushButton(speedText(speedChoices[i]), this);
        // The name keeps just the whole part of the factor: 2 gives speed-2, while 1.5 would give
        // speed-1, so choices sharing a whole part would share a name.
        b->setObjectName(QStringLiteral("speed-") + QString::number(int(speedChoices[i])));
        tintBordered(b, Brand::speed.qColor());
        // An explicit minimum replaces the button's own minimum size hint, so a row of many speeds
        // can shrink instead of forcing the panel wider.
        b->setMinimumWidth(10);
        actions->addWidget(b);
        const double factor = speedChoices[i];
        connect(b, &QPushButton::clicked, this, [this, factor] { model_.speedSelection(factor); });
        speeds_[i] = b;
    }
    actions->addStretch(1);

    // Both sections are made alike and stay in this order in the panel; they are hidden until
    // fillSpans() finds something to list.
    for (QWidget** section : {&cuts_, &speedSpans_}) {
        *section = new QWidget(this);
        auto* layout = new QVBoxLayout(*section);
        layout->setContentsMargins(0, 0, 0, 0);
        // Its rows stand as far apart as the panel's own.
        layout->setSpacing(14);
        (*section)->setVisible(false);
        rows()->addWidget(*section);
    }
    cuts_->setObjectName(QStringLiteral("cuts"));
    speedSpans_->setObjectName(QStringLiteral("speeds"));

    rows()->addWidget(new SectionTitle(QStringLiteral("Sound"), this));
    sound_ = new QCheckBox(QStringLiteral("Include the sound"), this);
    sound_->setObjectName(QStringLiteral("include-audio"));
    tintToggle(sound_, accentColour());
    noSound_ = new QLabel(QStringLiteral("This recording has no sound."), this);
    noSound_->setFont(textFont(TextStyle::footnote));
    rows()->addWidget(sound_);
    rows()->addWidget(noSound_);

    connect(trimStart, &QPushButton::clicked, &model_, &EditorModel::trimStartHere);
    connect(trimEnd, &QPushButton::clicked, &model_, &EditorModel::trimEndHere);
    // Clears the trim alone; cuts and speeds stay. An empty trim end stands for the end of the
    // recording, so one of 60 s is kept from 0 to 60 again.
    connect(reset, &QToolButton::clicked, this, [this] {
        Project p = model_.project();
        p.edit.trimStart = 0;
        p.edit.trimEnd.reset();
        model_.setProject(p);
    });
    // The playhead is read when the button is pressed, not when the connection is made.
    connect(markIn_, &QPushButton::clicked, this, [this] { model_.setMarkIn(model_.time()); });
    connect(markOut_, &QPushButton::clicked, this, [this] { model_.setMarkOut(model_.time()); });
    connect(cut_, &QPushButton::clicked, &model_, &EditorModel::cutSelection);
    // This signal also fires when code changes the box, which is why refresh() blocks it.
    connect(sound_, &QCheckBox::toggled, this, [this](bool on) {
        Project p = model_.project();
        p.edit.includeAudio = on;
        model_.setProject(p);
    });
    // The playhead's movement is not listened to, since nothing refresh() shows is taken from it.
    connect(&model_, &EditorModel::projectChanged, this, &InspectorPage::refreshSoon);
    connect(&model_, &EditorModel::markInChanged, this, &InspectorPage::refreshSoon);
    connect(&model_, &EditorModel::markOutChanged, this, &InspectorPage::refreshSoon);
    connect(&model_, &EditorModel::hasSelectionChanged, this, &InspectorPage::refreshSoon);
}

// Reads the model and sets the widgets, nothing more. Changing the project from here could bring
// on another refresh.
void CutPanel::refresh() {
    const Project& project = model_.project();
    const EditSettings& edit = project.edit;
    // Without a trim end the recording's duration is used: a start of 2 s in a 30 s recording
    // reads as 2 to 30.
    kept_->setText(QStringLiteral("Kept: ") + rangeText(edit.trimStart, edit.trimEnd.value_or(project.meta.duration)));
    const QString dash = QStringLiteral("\u2013");
    markIn_->setText(QStringLiteral("Mark start ") + (model_.markIn() ? timeText(*model_.markIn()) : dash));
    markOut_->setText(QStringLiteral("Mark end ") + (model_.markOut() ? timeText(*model_.markOut()) : dash));
    // Cutting and speeding up act on the same marked section, so one condition enables all their
    // buttons.
    const bool selection = model_.hasSelection();
    cut_->setEnabled(selection);
    for (QPushButton* b : speeds_) b->setEnabled(selection);
    showSpans();
    {
        // Without the blocker, a changed check mark would run the toggled handler and write the
        // project back. It lasts for this block alone.
        const QSignalBlocker quiet(sound_);
        sound_->setChecked(edit.includeAudio);
    }
    // Without sound the box is disabled but still shows the stored choice, and the note below it
    // explains why.
    sound_->setEnabled(project.meta.hasAudio);
    noSound_->setVisible(!project.meta.hasAudio);
}

void CutPanel::showSpans() {
    const EditSettings& edit = model_.project().edit;
    std::vector<std::pair<QString, UUID>> cuts;
    // Each row carries the span's id rather than its position, so undo finds the right span even
    // if the list has changed since.
    for (const TimeSpan& c : edit.cuts) cuts.emplace_back(rangeText(c.start, c.end), c.id);
    std::vector<std::pair<QString, UUID>> speeds;
    for (const SpeedSpan& s : edit.speeds)
        speeds.emplace_back(rangeText(s.start, s.end) + QStringLiteral("  ") + speedText(s.factor), s.id);
    // Made again only when the lists changed, so a slider drag elsewhere does not
    // rebuild rows.
    const QString cutKey = spanKey(cuts);
    if (cuts_->property("shown").toString() != cutKey) {
        cuts_->setProperty("shown", cutKey);
        fillSpans(cuts_, QStringLiteral("Cuts"), cuts, QStringLiteral("Put this part back"), [this](const UUID& id) {
            Project p = model_.project();
            // When no cut has this id any more, nothing is erased and the project is set back with
            // its cuts as they were.
            std::erase_if(p.edit.cuts, [&](const TimeSpan& c) { return c.id == id; });
            model_.setProject(p);
        });
    }
    const QString speedKey = spanKey(speeds);
    if (speedSpans_->property("shown").toString() != speedKey) {
        speedSpans_->setProperty("shown", speedKey);
        fillSpans(speedSpans_, QStringLiteral("Sped up"), speeds, QStringLiteral("Normal speed again"),
                  [this](const UUID& id) {
                      Project p = model_.project();
                      // Removing the span is the whole undo; no entry with a factor of 1 stays
                      // behind.
                      std::erase_if(p.edit.speeds, [&](const SpeedSpan& s) { return s.id == id; });
                      model_.setProject(p);
                  });
    }
}

}  // namespace cvl
