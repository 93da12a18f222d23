/*
 * Checks the text helpers behind project names and file extensions with fixed inputs: trimming
 * white space at both ends, cutting to a number of characters as a reader counts them, and
 * lowering case.
 */
#include "store/NameText.h"

#include <string>

#include <gtest/gtest.h>

namespace cvl {
namespace {

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(NameText, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  Demo  ", "Demo"},
        {"\t\n\r Demo\u2028", "Demo"},
        {"\u00A0\u3000Demo\u2003\u0085", "Demo"},  // no-break, ideographic, em space, NEL
        {"Two  words", "Two  words"},
        {" \n\t ", ""},
        {"", ""},
        {"\u200BDemo", "\u200BDemo"},  // zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhitespace(c.in), c.out) << c.in;
}

TEST(NameText, CutsUserPerceivedCharacters) {
    const std::string eAcute = "e\u0301";                                     // e + combining acute: one character
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // ZWJ sequence
    const std::string flag = "\U0001F1EB\U0001F1F7";                          // regional indicator pair

    EXPECT_EQ(firstCharacters(repeat("a", 130), 120), repeat("a", 120));
    // Each piece is two code points and three bytes, so a cut at 120 code points would keep only
    // 60 of them.
    EXPECT_EQ(firstCharacters(repeat(eAcute, 130), 120), repeat(eAcute, 120));
    // The four are a, b, the family (five code points) and the flag, so just the c falls off.
    EXPECT_EQ(firstCharacters("ab" + family + flag + "c", 4), "ab" + family + flag);
    EXPECT_EQ(firstCharacters("ab" + family, 3), "ab" + family);
    EXPECT_EQ(firstCharacters("short", 120), "short");
    EXPECT_EQ(firstCharacters("", 3), "");
    EXPECT_EQ(firstCharacters("abc", 0), "");
    // CR LF counts as one character, so neither half is left alone.
    EXPECT_EQ(firstCharacters("\r\nx", 1), "\r\n");
}

TEST(NameText, LowerCasesAndRepairsBadBytes) {
    EXPECT_EQ(lowercased("MOV"), "mov");
    EXPECT_EQ(lowercased("JPEG"), "jpeg");
    EXPECT_EQ(lowercased("\u00C9T\u00C9"), "\u00E9t\u00E9");
    EXPECT_EQ(lowercased("I"), "i");  // not the Turkish dotless i
    // 0xFF can't occur in UTF-8; trimming replaces it with U+FFFD instead of passing it on.
    EXPECT_EQ(trimWhitespace("a\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace cvl
