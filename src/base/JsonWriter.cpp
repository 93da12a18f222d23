/*
 * Writes JSON straight into one string as the calls arrive, with no tree in between. Values, keys
 * and opening brackets first pass through beforeValue(), which places commas and line breaks from
 * a stack with one flag per open container and from the mark key() leaves. The append functions
 * format numbers and strings into whichever string they are given and leave that stack alone. The
 * caller must balance open and close and follow each key with one value.
 */
#include "base/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cvl {

namespace {

void appendInteger(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when it is not one; `bad`
// is then how many bytes make up its longest start that could still have become one (at least
// one), which is what one U+FFFD stands for.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const bool fits = i + k < s.size() && (k == 1 ? at(i + k) >= lo && at(i + k) <= hi
                                                      : at(i + k) >= 0x80 && at(i + k) <= 0xBF);
        if (!fits) {
            // For E2 82 followed by 'A' the third byte fails at k = 2: one U+FFFD replaces the two
            // bytes, and 'A' is read again on its own.
            bad = k;
            return 0;
        }
    }
    return n;
}

}  // namespace

void JsonWriter::appendNumber(std::string& out, double v) {
    if (v == 0) {
        // Both zeros compare equal to 0, so the sign has to come from the sign bit.
        out.append(std::signbit(v) ? "-0.0" : "0.0");
        return;
    }
    char sci[32];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, std::size_t(r.ptr - sci));
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    // d[.ddd]e±x: the digits and the decimal exponent of the last one.
    const std::size_t e = s.find('e');
    // The shortest form of a double has at most 17 digits.
    char digits[20];
    int k = 0;
    for (char c : s.substr(0, e))
        if (c != '.') digits[k++] = c;
    int exp10 = 0;
    // from_chars accepts a minus but no plus, so a plus is stepped over.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
    const int n = exp10 + 1;  // where the point goes, counted from the first digit
    constexpr int kMinExp = -4, kMaxExp = 15;
    if (k <= n && n <= kMaxExp) {
        // Whole numbers: 1500 has digits "15" and n = 4, so two zeros are added and the result is
        // "1500.0".
        out.append(digits, std::size_t(k));
        out.append(std::size_t(n - k), '0');
        out.append(".0");
    } else if (0 < n && n <= kMaxExp) {
        // The point falls inside the digits: 12.5 has "125" and n = 2.
        out.append(digits, std::size_t(n));
        out.push_back('.');
        out.append(digits + n, std::size_t(k - n));
    } else if (kMinExp < n && n <= 0) {
        // Small fractions: 0.00012 has "12" and n = -3, so three zeros follow the point.
        out.append("0.");
        out.append(std::size_t(-n), '0');
        out.append(digits, std::size_t(k));
    } else {
        // Everything else gets an exponent of at least two digits: 0.00001 (n = -4) becomes
        // "1e-05" and 1e15 (n = 16) becomes "1e+15".
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits + 1, std::size_t(k - 1));
        }
        out.push_back('e');
        int x = n - 1;
        out.push_back(x < 0 ? '-' : '+');
        x = std::abs(x);
        if (x < 10) out.push_back('0');
        appendInteger(out, x);
    }
}

void JsonWriter::appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t plainFrom = 0;  // bytes from here on are copied as they are, in one go
    const auto flush = [&](std::size_t upTo) { out.append(s.substr(plainFrom, upTo - plainFrom)); };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            if (const std::size_t n = utf8Sequence(s, i, bad)) {
                i += n;
                continue;
            }
            // Copies the good bytes before the bad ones, then writes one replacement character and
            // resumes after them.
            flush(i);
            out.append("\xEF\xBF\xBD");
            i += bad;
            plainFrom = i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        flush(i);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
        }
        plainFrom = ++i;
    }
    flush(s.size());
    out.push_back('"');
}

void JsonWriter::newline() {
    if (indent_ <= 0) return;
    text_.push_back('\n');
    // One step per open container: two open ones at an indent of 2 give four spaces.
    text_.append(hasItems_.size() * std::size_t(indent_), ' ');
}

void JsonWriter::beforeValue() {
    // A value after its key stays on the key's line; key() has already placed the comma and line
    // break.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // At the top level there is nothing to separate.
    if (hasItems_.empty()) return;
    if (hasItems_.back()) text_.push_back(',');
    hasItems_.back() = true;
    newline();
}

JsonWriter& JsonWriter::open(char bracket) {
    beforeValue();
    text_.push_back(bracket);
    hasItems_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
    // Needs an open container. Its flag is popped before newline() so that the bracket lines up
    // with the parent's level; an empty container closes on the same line, as in "[]".
    const bool had = hasItems_.back();
    hasItems_.pop_back();
    if (had) newline();
    text_.push_back(bracket);
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    appendString(text_, name);
    text_.push_back(':');
    if (indent_ > 0) text_.push_back(' ');
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    beforeValue();
    appendString(text_, text);
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    beforeValue();
    // JSON has no NaN or infinity, so these become null.
    if (std::isfinite(number))
        appendNumber(text_, number);
    else
        text_.append("null");
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    beforeValue();
    appendInteger(text_, number);
    return *this;
}

JsonWriter& JsonWriter::value(bool truth) {
    beforeValue();
    text_.append(truth ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    text_.append("null");
    return *this;
}

// The text is copied unchecked and not indented again, so it must be one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
    beforeValue();
    text_.append(json);
    return *this;
}

}  // namespace cvl
