/*
 * Turns UTF-8 into ICU's UTF-16 string, finds the cut positions there and encodes the kept range
 * back. Positions are UTF-16 indices, not bytes or characters, so they move by whole code points
 * or break positions and never split a surrogate pair. No state is kept between calls.
 */
#include "store/NameText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace cvl {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Null when ICU cannot make the iterator. The iterator refers to `text` rather than copying it, so
// the string must outlive it unchanged.
std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return nullptr;
    it->setText(text);
    return it;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
    const icu::UnicodeString s = fromUtf8(text);
    int32_t begin = 0;
    int32_t end = s.length();
    while (begin < end) {
        UChar32 c = s.char32At(begin);
        if (!u_isUWhiteSpace(c)) break;
        begin = s.moveIndex32(begin, 1);
    }
    // `end` is exclusive, so the code point before it is tested. An all-blank name already has
    // begin == end and comes out empty.
    while (end > begin) {
        int32_t prev = s.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(s.char32At(prev))) break;
        end = prev;
    }
    return toUtf8(icu::UnicodeString(s, begin, end - begin));
}

std::string firstCharacters(std::string_view text, std::size_t count) {
    const icu::UnicodeString s = fromUtf8(text);
    auto it = characterBreaks(s);
    if (!it) {
        // Without break data fall back to code points, which never splits a UTF-8 sequence.
        int32_t end = s.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(count, INT32_MAX)));
        return toUtf8(icu::UnicodeString(s, 0, end));
    }
    // first() is 0, so a count of 0 gives an empty string. For "e", U+0301, "x" and count 1,
    // next() gives 2 and the accent stays.
    int32_t end = it->first();
    for (std::size_t i = 0; i < count; ++i) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) {
            end = s.length();
            break;
        }
        end = next;
    }
    return toUtf8(icu::UnicodeString(s, 0, end));
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString s = fromUtf8(text);
    s.toLower(icu::Locale::getRoot());
    return toUtf8(s);
}

}  // namespace cvl
