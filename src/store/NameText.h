#pragma once
// Text rules for names the user types (project names) and file-name pieces from the user's files.
// All take and give UTF-8; malformed bytes come back as U+FFFD. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace cvl {

// Drops white space and line breaks (the Unicode White_Space property) from both ends.
std::string trimWhitespace(std::string_view text);

// The first `count` characters as the user perceives them (extended grapheme clusters), so a
// letter with combining marks or an emoji sequence counts once and is never split.
std::string firstCharacters(std::string_view text, std::size_t count);

// Unicode lower case, independent of the user's language ("MOV" -> "mov", "İ" -> "i̇").
std::string lowercased(std::string_view text);

}  // namespace cvl
