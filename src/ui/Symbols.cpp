/*
 * Finds icons through a fixed table from symbol to theme name. symbolIcon first sees to it that Qt
 * has search paths and a theme, then tries the theme names; tintedSymbol uses the pixmaps of that
 * icon as masks and fills them with a colour. The theme settings belong to the whole application,
 * so ensureIconTheme changes them just where something is lacking and can run before every lookup.
 */
#include "ui/Symbols.h"

#include <array>

#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "base/UserFolders.h"

namespace cvl {

namespace {

// The count must match the rows: one row too many does not compile, and a count too high leaves
// empty entries that an empty symbol would match.
constexpr std::array<SymbolName, 22> table{{
    {"gobackward.1", "media-seek-backward"},
    {"goforward.1", "media-seek-forward"},
    {"play.fill", "media-playback-start"},
    {"pause.fill", "media-playback-pause"},
    // Adwaita's "zoom-in" is a square with a plus; the magnifying glass says zoom.
    {"plus.magnifyingglass", "system-search"},
    {"paintpalette", "applications-graphics"},
    {"cursorarrow.motionlines", "input-mouse"},
    {"scissors", "edit-cut"},
    {"square.and.arrow.up", "document-send"},
    // Zooms made automatically (gears: done by the program) and by hand (a pencil: edited).
    {"wand.and.stars", "system-run"},
    {"plus", "list-add"},
    {"hand.point.up.left", "document-edit"},
    {"trash", "user-trash"},
    {"arrow.uturn.backward", "edit-undo"},
    {"photo", "image-x-generic"},
    {"checkmark.circle.fill", "emblem-ok"},
    {"record.circle", "media-record"},
    {"record.circle.fill", "media-record"},
    {"stop.circle.fill", "media-playback-stop"},
    {"square.and.arrow.down", "document-open"},
    {"film", "video-x-generic"},
    {"sparkles.tv", "video-display"},
}};

// A string_view need not end in a NUL, so its length is passed along.
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

std::span<const SymbolName> symbolTable() { return table; }

void ensureIconTheme() {
    // Platforms without a desktop theme (offscreen, a bare X session) look only in Qt's resources;
    // the freedesktop folders are where the installed themes are.
    QStringList paths = QIcon::themeSearchPaths();
    QStringList wanted{QDir::homePath() + QStringLiteral("/.icons")};
    wanted << QString::fromStdString((userFolders::dataHome() / "icons").string());
    for (const auto& dir : userFolders::dataDirs()) wanted << QString::fromStdString((dir / "icons").string());
    bool added = false;
    for (const QString& dir : wanted) {
        // New folders go behind the paths already known, which keep their precedence; missing
        // folders are left out.
        if (!paths.contains(dir) && QDir(dir).exists()) {
            paths << dir;
            added = true;
        }
    }
    if (added) QIcon::setThemeSearchPaths(paths);

    static const QString fallback = QStringLiteral("Adwaita");
    if (QIcon::fallbackThemeName() != fallback) QIcon::setFallbackThemeName(fallback);
    const QString current = QIcon::themeName();
    // hicolor is the base theme that other themes fall back to, so having it as the current theme
    // is treated like having none.
    if (current.isEmpty() || current == QLatin1String("hicolor")) QIcon::setThemeName(fallback);
}

QIcon symbolIcon(std::string_view symbol) {
    ensureIconTheme();
    for (const SymbolName& entry : table) {
        if (entry.symbol != symbol) continue;
        const QString name = qtext(entry.themeName);
        QIcon icon = QIcon::fromTheme(name + QStringLiteral("-symbolic"));
        if (icon.isNull()) icon = QIcon::fromTheme(name);
        return icon;
    }
    return {};
}

QIcon tintedSymbol(std::string_view symbol, const QColor& colour) {
    const QIcon source = symbolIcon(symbol);
    if (source.isNull()) return source;
    QIcon out;
    for (int side : {16, 22, 24, 32, 48}) {
        QPixmap shape = source.pixmap(side, side);
        if (shape.isNull()) continue;
        for (auto [mode, alpha] : {std::pair{QIcon::Normal, 1.0}, std::pair{QIcon::Disabled, 0.35}}) {
            QPixmap filled(shape.size());
            // On a dense screen the pixmap can hold more pixels than the side asked for. Copying
            // both its size and its pixel ratio keeps the mask and the result aligned pixel for
            // pixel.
            filled.setDevicePixelRatio(shape.devicePixelRatio());
            filled.fill(Qt::transparent);
            QPainter p(&filled);
            p.drawPixmap(0, 0, shape);
            // SourceIn keeps the fill only where the shape is opaque, in proportion to its alpha:
            // the icon's own colour goes, its smooth edges stay.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            QColor c = colour;
            // The colour's own opacity is scaled, not replaced: a colour at 0.5 gives 0.175 in the
            // disabled look.
            c.setAlphaF(float(c.alphaF() * alpha));
            p.fillRect(filled.rect(), c);
            p.end();
            out.addPixmap(filled, mode);
        }
    }
    return out;
}

}  // namespace cvl
