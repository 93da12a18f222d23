/*
 * Looks after the folder where finished exports wait, makes file names out of project names and
 * moves a finished export to its destination. The move tries a plain rename first and falls back
 * to a copy beside the destination when the two lie on different file systems; the checks, the
 * temporary name and the final replace come from exportfiles. Both ways end in a rename, so the
 * destination changes in one step. A helper words file sizes for display.
 */
#include "export/ExportFolder.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "export/ExportFiles.h"
#include "model/CVLError.h"
#include "model/Project.h"

#include <fcntl.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "base/UserFolders.h"

namespace cvl {

namespace {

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

std::filesystem::path ExportFolder::path() {
    std::filesystem::path folder = userFolders::cacheHome() / "Corvella" / "Exports";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

void ExportFolder::tidy() {
    const std::filesystem::path folder = path();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code ignored;
        // remove_all takes a folder with its contents but removes a symbolic link itself, not its
        // target. An entry that fails does not stop the others.
        std::filesystem::remove_all(it->path(), ignored);
    }
}

std::string ExportFolder::safeName(std::string_view name) {
    // The characters to replace are all ASCII, so replacing bytes never touches a multi-byte
    // sequence.
    std::string replaced(name);
    for (char& c : replaced)
        if (isSplitCharacter(c)) c = '-';

    // From here on, positions count UTF-16 units. char32At and moveIndex32 work in whole code
    // points, so trimming never splits a surrogate pair.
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
        // Afterwards boundary is the end of the 80th character, or the end of the text if it is
        // shorter. 100 plain letters are cut at 80; for 10 letters, next() gives DONE with
        // boundary at 10 and nothing is cut.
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
    // Eighty characters can still be too many bytes: 80 emoji of four bytes each make 320, and the
    // loop below keeps the first 60, exactly 240 bytes.
    if (out.size() > maxNameBytes) {
        // Whole user-perceived characters only, so no character is split and no accent is parted
        // from its letter.
        int32_t keep = 0;
        if (U_SUCCESS(status) && breaks) {
            // The text may have been truncated since the iterator was set up, so it has to be set
            // again before the boundaries are walked.
            breaks->setText(text);
            std::size_t bytes = 0;
            for (int32_t at = breaks->first(), next = breaks->next(); next != icu::BreakIterator::DONE;
                 at = next, next = breaks->next()) {
                std::string piece;
                icu::UnicodeString(text, at, next - at).toUTF8String(piece);
                if (bytes + piece.size() > maxNameBytes) break;
                bytes += piece.size();
                keep = next;
            }
        }
        text.truncate(keep);
        out.clear();
        text.toUTF8String(out);
        // Reached when the first character alone exceeds the limit, such as a letter with a very
        // long run of accents, or when there was no break iterator to find a boundary.
        if (out.empty()) return "Corvella";
    }
    return out;
}

void ExportFolder::moveIntoPlace(const std::filesystem::path& finished, const std::filesystem::path& destination) {
    std::error_code ec;
    // Two paths to one file count as already in place. If the comparison fails, for instance
    // because the destination does not exist yet, it gives false and the move goes on.
    if (std::filesystem::equivalent(finished, destination, ec)) return;
    try {
        exportfiles::checkReplaceable(destination, {});
    } catch (...) {
        exportfiles::discard(finished);
        throw;
    }
    // On the same file system a rename replaces the destination in one step.
    if (::rename(finished.c_str(), destination.c_str()) == 0) return;
    const int error = errno;
    // EXDEV means the paths lie on different file systems, the one failure a copy can get round.
    if (error != EXDEV) {
        exportfiles::discard(finished);
        throw CVLError::cannotWrite(exportfiles::writeFailure(error, destination));
    }
    // Elsewhere: a copy beside the destination first, then the same one-step rename.
    const std::filesystem::path temporary = exportfiles::temporaryBeside(destination);
    int failure = 0;
    {
        const int in = ::open(finished.c_str(), O_RDONLY | O_CLOEXEC);
        // O_EXCL makes the open fail if something has taken the name since it was found free,
        // instead of writing into that file.
        const int out = in < 0 ? -1 : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (in < 0 || out < 0) failure = errno;
        std::vector<char> buffer(1 << 20);
        while (failure == 0) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                // An interrupted read leaves failure at 0, so the loop simply reads again.
                if (errno != EINTR) failure = errno;
                continue;
            }
            // write may take less than it was given. If it takes 400,000 of 1,048,576 bytes, the
            // next round offers the remaining 648,576 from there.
            for (ssize_t done = 0; done < n && failure == 0;) {
                const ssize_t w = ::write(out, buffer.data() + done, std::size_t(n - done));
                if (w < 0 && errno != EINTR) failure = errno;
                if (w > 0) done += w;
            }
        }
        // Closing can report a write error that was held back until now. An earlier failure is
        // kept, as it came first.
        if (out >= 0 && ::close(out) != 0 && failure == 0) failure = errno;
        if (in >= 0) ::close(in);
    }
    if (failure != 0) {
        exportfiles::discard(temporary);
        exportfiles::discard(finished);
        throw CVLError::cannotWrite(exportfiles::writeFailure(failure, destination));
    }
    try {
        // commit removes the temporary file itself when it fails, so only the finished export is
        // left to discard.
        exportfiles::commit(temporary, destination);
    } catch (...) {
        exportfiles::discard(finished);
        throw;
    }
    exportfiles::discard(finished);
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
        // Rounding comes before the comparison so that "1000 KB" is never shown: 999,500 bytes are
        // 999.5 KB, which rounds to 1000, so the value becomes 0.9995 and prints as "1.0 MB".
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
