/*
 * Lets the user choose export settings, start or stop an export and act on the finished file. The
 * run holds the state: a chosen segment changes the run's options, signals from the run and the
 * model request a refresh, and refresh() sets the widgets from what those two hold at that moment.
 * An export begins in startExport(), which asks for a file and passes the project to the run once
 * one is picked. Progress, result, error and notice then come back by the same refresh path.
 */
#include "editor/ExportPanel.h"

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

#include "editor/EditorModel.h"
#include "editor/ExportRun.h"
#include "editor/FileManager.h"
#include "editor/SectionTitle.h"
#include "editor/SegmentedPicker.h"
#include "editor/Styling.h"
#include "editor/ValueText.h"
#include "export/ExportFolder.h"
#include "model/Layout.h"
#include "ui/Brand.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

// Each of these arrays runs parallel to the labels given to its picker in the constructor: index 1
// is 480 here and "Medium" there. Changing the order or length of one means changing the other.
constexpr std::array<std::int64_t, 3> gifSides{320, 480, 640};
constexpr std::array<std::int64_t, 2> gifRates{10, 15};
constexpr std::array<std::int64_t, 2> mp4Rates{30, 60};

// Turns a stored value back into a segment index: 60 in mp4Rates gives 1. A value that is not
// offered, such as 24, gives -1, and refresh() passes that on to setCurrent().
template <typename Array, typename Value>
int indexOf(const Array& values, const Value& v) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == v) return int(i);
    return -1;
}

// Passes the length along because a string_view need not end in a null character.
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QLabel* footnote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(TextStyle::footnote));
    label->setWordWrap(true);
    return label;
}

// fromLocalFile() takes the text as a path, so a '#' or '%' in a file name stays part of the name
// instead of being read as URL syntax.
QUrl fileUrl(const std::filesystem::path& file) { return QUrl::fromLocalFile(QString::fromStdString(file.string())); }

}  // namespace

// Builds the widgets for all states once; refresh() later shows those that apply. Options,
// progress and result each sit in a container widget, so a single setVisible() switches a whole
// group.
ExportPanel::ExportPanel(EditorModel& model, ExportRun& run, QWidget* parent)
    : InspectorPage(parent), model_(model), run_(run) {
    setObjectName(QStringLiteral("export-panel"));
    rows()->addWidget(new SectionTitle(QStringLiteral("Export"), this));
    // The labels come from the same array that the chosen index is looked up in below, so a new
    // format needs no second list here. Codecs and resolutions work alike.
    QStringList formats;
    for (auto f : allExportFormats) formats << qtext(rawValue(f));
    format_ = new SegmentedPicker(QStringLiteral("Format"), formats, QStringLiteral("export-format"), this);
    rows()->addWidget(format_);

    gifOptions_ = new QWidget(this);
    auto* gifRows = new QVBoxLayout(gifOptions_);
    gifRows->setContentsMargins(0, 0, 0, 0);
    gifRows->setSpacing(14);
    gifSize_ = new SegmentedPicker(QStringLiteral("GIF size"),
                                   {QStringLiteral("Small"), QStringLiteral("Medium"), QStringLiteral("Large")},
                                   QStringLiteral("gif-size"), gifOptions_);
    gifFps_ = new SegmentedPicker(QStringLiteral("GIF frames per second"),
                                  {QStringLiteral("10 fps"), QStringLiteral("15 fps")}, QStringLiteral("gif-fps"),
                                  gifOptions_);
    gifRows->addWidget(gifSize_);
    gifRows->addWidget(gifFps_);
    // The sentence takes its number from the export's own constant, so the two cannot disagree.
    gifRows->addWidget(footnote(QStringLiteral("GIFs have no sound and are limited to ") +
                                    QString::number(int(ExportJob::gifLimitSeconds)) + QStringLiteral(" seconds."),
                                gifOptions_));
    rows()->addWidget(gifOptions_);

    mp4Options_ = new QWidget(this);
    auto* mp4Rows = new QVBoxLayout(mp4Options_);
    mp4Rows->setContentsMargins(0, 0, 0, 0);
    mp4Rows->setSpacing(14);
    QStringList codecs;
    for (auto c : allExportCodecs) codecs << qtext(rawValue(c));
    codec_ = new SegmentedPicker(QStringLiteral("Video format"), codecs, QStringLiteral("export-codec"), mp4Options_);
    QStringList sizes;
    for (auto r : allExportResolutions) sizes << QString::fromStdString(label(r));
    resolution_ = new SegmentedPicker(QStringLiteral("Size"), sizes, QStringLiteral("export-size"), mp4Options_);
    fps_ =
        new SegmentedPicker(QStringLiteral("Frames per second"), {QStringLiteral("30 fps"), QStringLiteral("60 fps")},
                            QStringLiteral("export-fps"), mp4Options_);
    mp4Rows->addWidget(codec_);
    mp4Rows->addWidget(resolution_);
    mp4Rows->addWidget(fps_);
    mp4Rows->addWidget(
        footnote(QStringLiteral("HEVC files are about half the size; H.264 plays everywhere."), mp4Options_));
    rows()->addWidget(mp4Options_);

    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("export-summary"));
    summary_->setFont(digitsFont(TextStyle::callout));
    rows()->addWidget(summary_);

    export_ = new QPushButton(tintedSymbol("square.and.arrow.up", Qt::white), QStringLiteral("Export"), this);
    export_->setObjectName(QStringLiteral("export"));
    export_->setMinimumHeight(34);
    export_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    makeProminent(export_, accentColour());
    rows()->addWidget(export_);

    running_ = new QWidget(this);
    auto* runningRows = new QVBoxLayout(running_);
    runningRows->setContentsMargins(0, 0, 0, 0);
    runningRows->setSpacing(6);
    progressText_ = new QLabel(running_);
    progressText_->setObjectName(QStringLiteral("export-progress-text"));
    progressText_->setFont(digitsFont(TextStyle::body));
    progress_ = new QProgressBar(running_);
    progress_->setObjectName(QStringLiteral("export-progress"));
    // A thousand steps, a tenth of a percent each, so the bar moves more smoothly than the whole
    // percentages in the text.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    auto* stopRow = new QHBoxLayout;
    auto* stop = new QPushButton(QStringLiteral("Stop"), running_);
    stop->setObjectName(QStringLiteral("export-stop"));
    tintBordered(stop, Brand::cut.qColor());
    stopRow->addWidget(stop);
    stopRow->addStretch(1);
    runningRows->addWidget(progressText_);
    runningRows->addWidget(progress_);
    runningRows->addLayout(stopRow);
    rows()->addWidget(running_);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("export-error"));
    error_->setFont(textFont(TextStyle::callout));
    error_->setWordWrap(true);
    // Selectable, so that the message can be copied.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColour(error_, Brand::cut.qColor());
    rows()->addWidget(error_);

    result_ = new QWidget(this);
    auto* resultRows = new QVBoxLayout(result_);
    resultRows->setContentsMargins(0, 0, 0, 0);
    resultRows->setSpacing(6);
    auto* doneRow = new QHBoxLayout;
    doneRow->setSpacing(6);
    auto* check = new QLabel(result_);
    check->setPixmap(tintedSymbol("checkmark.circle.fill", accentColour()).pixmap(16, 16));
    done_ = new QLabel(result_);
    done_->setObjectName(QStringLiteral("export-done"));
    done_->setWordWrap(true);
    setTextColour(done_, accentColour());
    // Aligned to the top so the tick stays beside the first line when a long file name wraps.
    doneRow->addWidget(check, 0, Qt::AlignTop);
    doneRow->addWidget(done_, 1);
    resultRows->addLayout(doneRow);
    // A child of result_, so a notice can be seen only while there is an exported file, whatever
    // refresh() sets on the label itself.
    notice_ = new QLabel(result_);
    notice_->setObjectName(QStringLiteral("export-notice"));
    notice_->setFont(textFont(TextStyle::callout));
    notice_->setWordWrap(true);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    resultRows->addWidget(notice_);
    auto* resultButtons = new QHBoxLayout;
    auto* share =
        new QPushButton(tintedSymbol("square.and.arrow.up", accentColour()), QStringLiteral("Share\u2026"), result_);
    share->setObjectName(QStringLiteral("export-share"));
    makeBordered(share);
    // The button is the menu's parent because setMenu() does not take ownership.
    shareMenu_ = new QMenu(share);
    shareMenu_->setObjectName(QStringLiteral("export-share-menu"));
    QAction* copy = shareMenu_->addAction(QStringLiteral("Copy to Clipboard"));
    copy->setObjectName(QStringLiteral("share-copy"));
    QAction* open = shareMenu_->addAction(QStringLiteral("Open"));
    open->setObjectName(QStringLiteral("share-open"));
    share->setMenu(shareMenu_);
    auto* reveal = new QPushButton(QStringLiteral("Show in File Manager"), result_);
    reveal->setObjectName(QStringLiteral("export-reveal"));
    makeBordered(reveal);
    resultButtons->addWidget(share);
    resultButtons->addWidget(reveal);
    resultButtons->addStretch(1);
    resultRows->addLayout(resultButtons);
    rows()->addWidget(result_);

    // Copies the current options, lets `change` alter one field and writes the whole set back, so
    // the other fields keep their values. The connections below capture this lambda by value,
    // since they outlive the constructor.
    const auto choose = [this](auto change) {
        ExportOptions o = run_.options();
        change(o);
        run_.setOptions(o);
    };
    // The index is used as a subscript without a check, so the picker must have exactly as many
    // segments as the array has entries. The connections that follow rely on the same rule.
    connect(format_, &SegmentedPicker::chosen, this,
            [choose](int i) { choose([i](ExportOptions& o) { o.format = allExportFormats[std::size_t(i)]; }); });
    connect(gifSize_, &SegmentedPicker::chosen, this,
            [choose](int i) { choose([i](ExportOptions& o) { o.gifLongSide = gifSides[std::size_t(i)]; }); });
    connect(gifFps_, &SegmentedPicker::chosen, this,
            [choose](int i) { choose([i](ExportOptions& o) { o.gifFPS = gifRates[std::size_t(i)]; }); });
    connect(codec_, &SegmentedPicker::chosen, this,
            [choose](int i) { choose([i](ExportOptions& o) { o.codec = allExportCodecs[std::size_t(i)]; }); });
    connect(resolution_, &SegmentedPicker::chosen, this, [choose](int i) {
        choose([i](ExportOptions& o) { o.resolution = allExportResolutions[std::size_t(i)]; });
    });
    connect(fps_, &SegmentedPicker::chosen, this,
            [choose](int i) { choose([i](ExportOptions& o) { o.fps = mp4Rates[std::size_t(i)]; }); });
    connect(export_, &QPushButton::clicked, this, &ExportPanel::startExport);
    connect(stop, &QPushButton::clicked, &run_, &ExportRun::stop);
    // The result is read when the action is triggered, not when it is connected, so the menu acts
    // on the file the run holds at that moment and does nothing if there is none.
    connect(copy, &QAction::triggered, this, [this] {
        if (run_.result()) copyFileToClipboard(*run_.result());
    });
    connect(open, &QAction::triggered, this, [this] {
        if (run_.result()) QDesktopServices::openUrl(fileUrl(*run_.result()));
    });
    connect(reveal, &QPushButton::clicked, this, [this] {
        if (!run_.result()) return;
        // Said in the notice row under the file, where the user looks after pressing the button.
        QPointer<ExportRun> run(&run_);
        // The callback holds a guarded pointer, which turns null when the run is deleted, so a
        // late answer is dropped. The class name is needed in the call because the local button
        // `reveal` hides the method of that name.
        ExportPanel::reveal(*run_.result(), [run](const QString& sentence) {
            if (run) run->setNotice(sentence.toStdString());
        });
    });
    // These signals share one signature, so a single loop can connect them. Each leads to the same
    // full refresh, and none needs code for its own part of the page.
    for (auto signal : {&ExportRun::optionsChanged, &ExportRun::progressChanged, &ExportRun::resultChanged,
                        &ExportRun::errorChanged, &ExportRun::noticeChanged, &ExportRun::jobChanged})
        connect(&run_, signal, this, &InspectorPage::refreshSoon);
    // The summary line depends on the project's aspect.
    connect(&model_, &EditorModel::projectChanged, this, &InspectorPage::refreshSoon);
    // The length is shown in the summary and also decides whether Export can be pressed.
    connect(&model_, &EditorModel::outputDurationChanged, this, &InspectorPage::refreshSoon);
}

// Works out the page from the run and the model without looking at what was shown before, so it
// may be called at any time and repeatedly.
void ExportPanel::refresh() {
    const ExportOptions& o = run_.options();
    const bool gif = o.format == ExportOptions::Format::gif;
    // The presence of a progress value marks a running export, not its size: at 0.0 the button is
    // already replaced by the progress rows.
    const bool exporting = run_.progress().has_value();
    format_->setCurrent(indexOf(allExportFormats, o.format));
    format_->setEnabled(!exporting);
    gifOptions_->setVisible(gif);
    mp4Options_->setVisible(!gif);
    // The format's segments line up with those of the options shown under it.
    if (gif)
        SegmentedPicker::alignSegments({format_, gifSize_, gifFps_});
    else
        SegmentedPicker::alignSegments({format_, codec_, resolution_, fps_});
    // The pickers of the hidden group are set as well, so they are already right when the format
    // changes.
    gifSize_->setCurrent(indexOf(gifSides, o.gifLongSide));
    gifFps_->setCurrent(indexOf(gifRates, o.gifFPS));
    codec_->setCurrent(indexOf(allExportCodecs, o.codec));
    resolution_->setCurrent(indexOf(allExportResolutions, o.resolution));
    fps_->setCurrent(indexOf(mp4Rates, o.fps));

    // Both sizes follow the project's aspect; a GIF is measured by its long side, an MP4 by the
    // raw value of its resolution.
    const AspectChoice aspect = model_.project().edit.aspect;
    const Layout::Size size =
        gif ? Layout::gifSize(aspect, o.gifLongSide) : Layout::outputSize(aspect, rawValue(o.resolution));
    // Fractions of a pixel are cut off for display: a width of 853.3 reads 853.
    summary_->setText(QString::number(std::int64_t(std::trunc(size.width))) + QStringLiteral(" \u00d7 ") +
                      QString::number(std::int64_t(std::trunc(size.height))) + QStringLiteral(", ") +
                      timeText(model_.outputDuration()) + QStringLiteral(" long"));

    export_->setVisible(!exporting);
    // The duration is 0 until a preview has been built and after a failed build, so there is no
    // exporting in those states.
    export_->setEnabled(model_.outputDuration() > 0);
    running_->setVisible(exporting);
    if (exporting) {
        const double v = *run_.progress();
        // Clamped so that a value outside 0 to 1 cannot leave the bar's range; 0.4567 becomes step
        // 457.
        progress_->setValue(int(std::lround(std::clamp(v, 0.0, 1.0) * 1000)));
        // Cut off rather than rounded, so 0.999 still reads 99% and 100% appears only when the
        // value reaches 1.
        const QString text =
            QStringLiteral("Exporting\u2026 ") + QString::number(std::int64_t(std::trunc(v * 100))) + QLatin1Char('%');
        progressText_->setText(text);
        progress_->setAccessibleName(text);
    }
    error_->setVisible(run_.error().has_value());
    error_->setText(run_.error() ? QString::fromStdString(*run_.error()) : QString());
    result_->setVisible(run_.result().has_value());
    // Without a result the old text stays in the label, unseen because its container is hidden.
    if (const auto& file = run_.result()) {
        done_->setText(QStringLiteral("Exported ") + QString::fromStdString(file->filename().string()) +
                       QStringLiteral(" (") + QString::fromStdString(fileSizeText(*file)) + QLatin1Char(')'));
    }
    notice_->setVisible(run_.notice().has_value());
    notice_->setText(run_.notice() ? QString::fromStdString(*run_.notice()) : QString());
}

// Writes pending edits first, even when the dialog is already open. Choosing a file is
// asynchronous: this method returns while the dialog is up, and the export starts from the
// fileSelected handler.
void ExportPanel::startExport() {
    model_.saveNow();
    // A second press while the dialog is open must not open another.
    if (saveDialog_) return;
    const bool gif = run_.options().format == ExportOptions::Format::gif;
    const QString proposed = QString::fromStdString(ExportFolder::safeName(model_.project().name)) +
                             (gif ? QStringLiteral(".gif") : QStringLiteral(".mp4"));
    auto* dialog = new QFileDialog(this, QStringLiteral("Export"));
    dialog->setObjectName(QStringLiteral("export-save-dialog"));
    // open() does not wait, so no code here is left to delete the dialog; it deletes itself when
    // closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(gif ? QStringLiteral("GIF image (*.gif)") : QStringLiteral("MPEG-4 movie (*.mp4)"));
    // Added when the user types a name without an extension: "demo" becomes "demo.mp4" for a
    // movie.
    dialog->setDefaultSuffix(gif ? QStringLiteral("gif") : QStringLiteral("mp4"));
    dialog->selectFile(proposed);
    // Emitted only when the dialog is accepted, so cancelling starts nothing. The project is read
    // here, when the file is chosen, and not when the dialog was opened.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (file.isEmpty()) return;
        run_.start(model_.project(), model_.folder(), std::filesystem::path(file.toStdString()));
    });
    saveDialog_ = dialog;
    dialog->open();
}

// Puts a reference to the file on the clipboard, not its contents, so the file must still be there
// when it is pasted.
void ExportPanel::copyFileToClipboard(const std::filesystem::path& file) {
    auto* data = new QMimeData;
    const QUrl url = fileUrl(file);
    data->setUrls({url});
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
    // The clipboard takes ownership of the data, so it must not be deleted here.
    QApplication::clipboard()->setMimeData(data);
}

// `failed` receives a sentence meant for the user; the button's handler above puts it in the
// notice row.
void ExportPanel::reveal(const std::filesystem::path& file, std::function<void(const QString&)> failed) {
    showInFileManager(file, file.parent_path(), std::move(failed));
}

}  // namespace cvl
