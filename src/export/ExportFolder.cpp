#include "export/ExportFolder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace cvl {

namespace {

std::filesystem::path cacheHome() {
    // Only an absolute XDG_CACHE_HOME counts; a relative one would depend on the working folder.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".cache";
    }
    return std::filesystem::temp_directory_path();
}

bool isSplitCharacter(char c) {
    switch (c) {
        case '/':
        case '\\':
        case ':':
        case '?':
        case '%':
        case '*':
        case '|':
        case '"':
        case '<':
        case '>':
        case '\n':
        case '\r':
        case '\t': return true;
        default: return false;
    }
}

}  // namespace

std::filesystem::path ExportFolder::url() {
    std::filesystem::path folder = cacheHome() / "Corvella" / "Exports";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

void ExportFolder::tidy() {
    const std::filesystem::path folder = url();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

std::string ExportFolder::safeName(std::string_view name) {
    // The characters to replace are all ASCII, so replacing bytes never touches a multi-byte
    // sequence.
    std::string replaced(name);
    for (char& c : replaced)
        if (isSplitCharacter(c)) c = '-';

    icu::UnicodeString text = icu::UnicodeString::fromUTF8(replaced);
    int32_t begin = 0;
    int32_t end = text.length();
    while (begin < end && u_isblank(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
    while (end > begin) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!u_isblank(text.char32At(previous))) break;
        end = previous;
    }
    if (begin >= end) return "Corvella";
    text = icu::UnicodeString(text, begin, end - begin);

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && breaks) {
        breaks->setText(text);
        int count = 0;
        int32_t boundary = breaks->first();
        while (count < 80) {
            const int32_t next = breaks->next();
            if (next == icu::BreakIterator::DONE) break;
            boundary = next;
            ++count;
        }
        if (boundary < text.length()) text.truncate(boundary);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string fileSizeText(const std::filesystem::path& file) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) size = 0;
    if (size < 1000) return std::to_string(size) + (size == 1 ? " byte" : " bytes");

    // Decimal units as file sizes are shown; kilobytes whole, megabytes to one decimal, larger
    // units to two. A value that rounds up to 1000 moves on to the next unit.
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = double(size) / 1000.0;
    int unit = 0;
    for (;;) {
        const double scale = std::pow(10.0, decimals[unit]);
        const double rounded = std::round(value * scale) / scale;
        if (rounded < 1000.0 || unit == 5) {
            char text[64];
            std::snprintf(text, sizeof text, "%.*f %s", decimals[unit], rounded, units[unit]);
            return text;
        }
        value /= 1000.0;
        ++unit;
    }
}

}  // namespace cvl
