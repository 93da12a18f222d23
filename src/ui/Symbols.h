#pragma once
// Icons by the name of what they show. The views name their symbols as the design does
// ("play.fill", "scissors", ...); one table maps each to the freedesktop icon-theme name of the same
// meaning, looked up in the desktop's icon theme with Adwaita (Debian's adwaita-icon-theme) as the
// fallback. No icon is drawn by hand.
//
// Main thread (QIcon theme lookup).

#include <span>
#include <string_view>

#include <QColor>
#include <QIcon>

namespace cvl {

struct SymbolName {
    std::string_view symbol;     // the design's name
    std::string_view themeName;  // freedesktop icon name, without "-symbolic"
};

// Every symbol the windows use, each once.
std::span<const SymbolName> symbolTable();

// The icon for a symbol of the table: the theme's "-symbolic" variant when it has one, else the
// plain icon; a null icon for a name the table does not hold or the theme cannot find.
QIcon symbolIcon(std::string_view symbol);

// The same icon with its shape filled in one colour (symbolic icons are one-colour line art), for
// buttons tinted with an accent colour. Includes a disabled look at reduced opacity.
QIcon tintedSymbol(std::string_view symbol, const QColor& colour);

// Makes the theme lookups work where the platform names no theme (offscreen tests, bare X
// sessions): Adwaita becomes the fallback theme, and the theme when none is set. Called by the
// functions above; safe to call again.
void ensureIconTheme();

}  // namespace cvl
