/*
 * Provides the value operations behind project data: making, reading and writing identifiers,
 * converting dates to and from text, and comparing and hashing records. The parsers are strict and
 * return nothing unless the whole text fits the form. Names and file names are compared through
 * textEqual, which treats two Unicode spellings of the same characters as equal, so the record
 * comparisons here are written out by hand instead of being defaulted. The only lasting state is
 * one random generator per thread.
 */
#include "model/Project.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <random>

namespace cvl {

// ---------------------------------------------------------------------------------------------
// UUID

namespace {

// Each thread seeds its own generator on first use, so identifiers can be made on several threads
// without a lock.
std::mt19937_64& threadGenerator() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    auto& generator = threadGenerator();
    UUID id;
    for (std::size_t i = 0; i < 16; i += 8) {
        // One 64-bit draw fills eight bytes, lowest byte first, so two draws make the identifier.
        std::uint64_t word = generator();
        for (std::size_t k = 0; k < 8; ++k) id.bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // Only the upper bits are overwritten and the rest stay random: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF in the next line.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // The exact length is what makes reading text[i + 1] below safe from running past the end. The
    // digit runs between hyphens are 8, 4, 4, 4 and 12 long, all even, so a pair never straddles a
    // hyphen and the 32 digits fill exactly 16 bytes.
    if (text.size() != 36) return std::nullopt;
    UUID id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return id;
}

// Writes capitals, while parse takes either case. The hyphens before bytes 4, 6, 8 and 10 land at
// characters 8, 13, 18 and 23, where parse expects them.
std::string UUID::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Dates

Date dateNow() { return std::chrono::system_clock::now(); }

std::string formatDate(Date date) {
    using namespace std::chrono;
    // floor goes to the earlier second, also before 1970, where a plain cast would go towards
    // zero. Half a second before 1970 therefore prints as 23:59:59 of the day before, and the time
    // of day is never negative. Fractions of a second are lost in the text.
    const auto secs = floor<seconds>(date);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{secs - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buffer;
}

namespace {

// Reads exactly n decimal digits at pos.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
    // On failure neither pos nor out changes; both are set only once all n digits have been read.
    if (pos + n > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += n;
    out = value;
    return true;
}

// Takes one character, either a or the alternative b; a b of 0 means there is no alternative.
bool expect(std::string_view text, std::size_t& pos, char a, char b = 0) {
    if (pos >= text.size()) return false;
    if (text[pos] != a && (b == 0 || text[pos] != b)) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<Date> parseDate(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, d) || !expect(text, pos, 'T', 't') ||
        !readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, s))
        return std::nullopt;

    // Fractions are accepted up to nanoseconds; further digits are read and dropped.
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" is read as 5 and multiplied by ten eight
        // times, giving 500,000,000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }

    int offsetMinutes = 0;
    // A zone is required: a time without Z or an offset is refused, not taken as local time.
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(text, pos, 2, oh) || !expect(text, pos, ':') || !readDigits(text, pos, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses days the month does not have, such as 30 February. The fields come from digits
    // alone and cannot be negative, so upper bounds are enough; a leap second written as 60 is
    // refused.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

    // The offset is subtracted to reach UTC: 2024-01-01T00:30:00+02:00 loses 7200 seconds and
    // becomes 22:30 on 31 December 2023.
    const std::int64_t seconds_ = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 +
                                  s - std::int64_t{offsetMinutes} * 60;
    // The clock counts nanoseconds in 64 bits (about 292 years either side of 1970); refuse what
    // it cannot hold instead of overflowing.
    constexpr std::int64_t limit = std::int64_t{9'000'000'000};  // ~285 years
    if (seconds_ > limit || seconds_ < -limit) return std::nullopt;
    // The fraction is added forwards before 1970 too: 23:59:59.5 on the last day of 1969 is -1 s
    // plus 0.5 s, which is -0.5 s.
    const auto since = std::chrono::seconds{seconds_} + std::chrono::nanoseconds{nanos};
    return Date{duration_cast<Date::duration>(since)};
}

// ---------------------------------------------------------------------------------------------
// Texts

namespace {

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // The macro moves i past the sequence it read and sets c negative when that sequence is
        // malformed.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::optional<icu::UnicodeString> canonicalForm(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance belongs to ICU and must not be deleted. NFD splits composed characters, so an é
    // stored as one code point and an e followed by a combining accent come out the same.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString normal = nfd->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))), status);
    if (U_FAILURE(status)) return std::nullopt;
    return normal;
}

}  // namespace

bool textEqual(std::string_view a, std::string_view b) {
    // Settles the usual case without normalising, and lets a malformed string still equal itself.
    if (a == b) return true;
    // Two different byte strings with a bad sequence would both decode to U+FFFD and look equal.
    if (a.size() > INT32_MAX || b.size() > INT32_MAX || !isValidUtf8(a) || !isValidUtf8(b)) return false;
    const auto na = canonicalForm(a);
    const auto nb = canonicalForm(b);
    // If either text could not be normalised, the two count as different.
    return na && nb && *na == *nb;
}

// ---------------------------------------------------------------------------------------------
// Equality of the records that hold texts

namespace {

bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // An absent text differs from an empty one.
    if (a.has_value() != b.has_value()) return false;
    return !a || textEqual(*a, *b);
}

}  // namespace

// The two file names are compared as texts and all other fields with their own ==. A field added
// to the record must be added here too, or a difference in it goes unnoticed.
bool operator==(const RecordingMeta& a, const RecordingMeta& b) {
    return textEqual(a.videoFile, b.videoFile) && a.width == b.width && a.height == b.height &&
           a.duration == b.duration && a.fps == b.fps && a.orientation == b.orientation && a.source == b.source &&
           a.cursor == b.cursor && a.clicks == b.clicks && a.keys == b.keys &&
           optionalTextEqual(a.webcamFile, b.webcamFile) && a.webcamOffset == b.webcamOffset &&
           a.webcamMirrored == b.webcamMirrored && a.hasAudio == b.hasAudio;
}

bool operator==(const Project& a, const Project& b) {
    return a.id == b.id && textEqual(a.name, b.name) && a.created == b.created && a.modified == b.modified &&
           a.meta == b.meta && a.edit == b.edit && a.version == b.version;
}

}  // namespace cvl

std::size_t std::hash<cvl::NPoint>::operator()(const cvl::NPoint& p) const noexcept {
    // 0 and -0 are equal, so they must hash alike; adding 0.0 turns -0 into +0.
    const auto hx = std::bit_cast<std::uint64_t>(p.x + 0.0);
    const auto hy = std::bit_cast<std::uint64_t>(p.y + 0.0);
    // The two coordinates are mixed differently, so swapping x and y normally gives another hash.
    return static_cast<std::size_t>(hx * 0x9E3779B97F4A7C15ULL ^ (hy + 0x632BE59BD9B4E019ULL + (hx << 6) + (hx >> 2)));
}

std::size_t std::hash<cvl::UUID>::operator()(const cvl::UUID& id) const noexcept {
    std::uint64_t a, b;
    // Copying avoids any alignment demand on the byte array. The result depends on the machine's
    // byte order, so it suits tables in memory, not stored data.
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
