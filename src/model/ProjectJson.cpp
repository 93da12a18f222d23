/*
 * Converts a whole project to JSON text and back, driven by one table of keys and members per
 * record. Writing starts at the project's codec and recurses through the codecs of its fields,
 * carrying a chain of path links so that a number JSON cannot hold is reported by its place;
 * checking makes the same walk without producing text. Reading parses the text into a simdjson
 * tree and recurses the same way, each codec answering nullopt for a value it cannot use and the
 * enclosing record deciding whether that means a default or a failure. The tree belongs to a
 * parser kept per thread, so everything is copied into the result before that thread parses again.
 */
#include "model/ProjectJson.h"

#include <simdjson.h>

#include "base/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace cvl {

namespace {

// ---------------------------------------------------------------------------------------------
// Where a value sits in the project ("meta.cursor[3].x"), built only when a message needs it: a
// chain of links on the stack.

struct Path {
    // Null marks the root. The link does not own its parent, so a Path may be used only while the
    // one it was made from is still alive; passing at.field(...) straight into a call meets this.
    const Path* parent = nullptr;
    std::string_view name;  // a field, or empty for a list element
    std::size_t index = 0;

    Path field(std::string_view n) const { return {this, n, 0}; }
    Path element(std::size_t i) const { return {this, {}, i}; }

    // Builds the text from the root down by recursion. For x of the fourth pointer sample the
    // steps are "", "meta", "meta.cursor", "meta.cursor[3]" and "meta.cursor[3].x"; the empty root
    // adds no leading dot, and an empty name below the root means a list index.
    std::string text() const {
        std::string head = parent ? parent->text() : std::string();
        if (name.empty() && parent) return head + "[" + std::to_string(index) + "]";
        if (!head.empty() && !name.empty()) head += '.';
        return head + std::string(name);
    }
};

// JSON has no form for NaN or the infinities, so writing stops with the path of the value instead
// of putting out text that could not be read back.
[[noreturn]] void notFinite(const Path& at) {
    throw std::invalid_argument("The project cannot be written: " + at.text() + " is not a finite number.");
}

// ---------------------------------------------------------------------------------------------
// Input: one parsed value. Null and a missing key read alike.

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

// A number written without a fraction arrives as an integer type, so 1280 has to be accepted as
// well as 1280.0. Integers beyond 2^53 may be rounded to the nearest double.
std::optional<double> readDouble(Element e) {
    switch (e.type()) {
        case Type::INT64: return static_cast<double>(std::int64_t(e));
        case Type::UINT64: return static_cast<double>(std::uint64_t(e));
        case Type::DOUBLE: {
            const double v = double(e);
            if (!std::isfinite(v)) return std::nullopt;
            return v;
        }
        // Texts, booleans, null, lists and objects are not converted: "60" in quotes is no number
        // here.
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> readInt(Element e) {
    switch (e.type()) {
        case Type::INT64: return std::int64_t(e);
        case Type::UINT64: {
            const auto v = std::uint64_t(e);
            // Anything above 9223372036854775807 is refused, since the cast below would turn it
            // into a negative number.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(v);
        }
        case Type::DOUBLE: {
            // 3.0 is a whole number written with a fraction; 3.5 or 1e300 do not fit an Int.
            const double v = double(e);
            // The finite test comes first because trunc leaves an infinity unchanged, which would
            // then pass as a whole number.
            if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
            // The bounds are -2^63, which fits, and 2^63, which does not. The upper test uses >=
            // because the largest 64-bit integer has no exact double and would round up to 2^63;
            // casting a double outside this range is undefined.
            if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
            return static_cast<std::int64_t>(v);
        }
        default: return std::nullopt;
    }
}

// The view points into the parser's own buffer and dies with the next parse on this thread, so
// callers copy or convert it before returning.
std::optional<std::string_view> readText(Element e) {
    if (e.type() != Type::STRING) return std::nullopt;
    return std::string_view(e);
}

// ---------------------------------------------------------------------------------------------
// How each kind of value is written, checked and read. Records are described once, by a table
// of fields (name and member), in Schema<T> below; enumerations by their case tables.

template <class T>
struct Codec;

// Specialising this with a fields table is what makes a type a Record. A member without a row in
// its table is neither written nor read, so it silently returns to its default after a save and
// load. Row order sets the order of writing; reading matches by key and accepts any order.
template <class T>
struct Schema;  // static constexpr bool strict; static constexpr auto fields = std::tuple{...}

// Lets the record writer drop the key of an empty optional at compile time, without a test for
// other field types.
template <class T>
constexpr bool isOptional = false;
template <class T>
constexpr bool isOptional<std::optional<T>> = true;

// One field of a record: its key and its member.
template <class R, class V>
struct Field {
    std::string_view name;
    // One pointer to member serves both directions: r.*member is read when writing and assigned
    // when reading.
    V R::*member;
};
// Deduces the record and value types from the member pointer, so the tables need not spell them
// out.
template <class R, class V>
constexpr Field<R, V> field(std::string_view name, V R::*member) {
    return {name, member};
}

// ---------------------------------------------------------------------------------------------
// The records, each field once: its key (the member's name unless noted) and its member, in
// declaration order, which is the order of the file.

template <>
struct Schema<NPoint> {
    // A point is taken whole or not at all: a zoom whose focus is {"x":0.2} lacks y, so the focus
    // fails and the zoom keeps 0.5, 0.5 rather than mixing 0.2 with a default.
    static constexpr bool strict = true;
    static constexpr auto fields = std::tuple{field("x", &NPoint::x), field("y", &NPoint::y)};
};
template <>
struct Schema<RGBA> {
    static constexpr bool strict = true;
    static constexpr auto fields =
        std::tuple{field("r", &RGBA::r), field("g", &RGBA::g), field("b", &RGBA::b), field("a", &RGBA::a)};
};
template <>
struct Schema<TimeSpan> {
    // Strictness reaches upwards through the list: one cut without an end fails, the list of cuts
    // fails with it, and the edit settings keep their default, an empty list.
    static constexpr bool strict = true;
    static constexpr auto fields =
        std::tuple{field("id", &TimeSpan::id), field("start", &TimeSpan::start), field("end", &TimeSpan::end)};
};
template <>
struct Schema<SpeedSpan> {
    static constexpr bool strict = true;
    static constexpr auto fields = std::tuple{field("id", &SpeedSpan::id), field("start", &SpeedSpan::start),
                                              field("end", &SpeedSpan::end), field("factor", &SpeedSpan::factor)};
};
template <>
struct Schema<ClickEvent> {
    // A click without a usable id gets a fresh random one, so reading the same file twice then
    // gives records that differ in id.
    static constexpr bool strict = false;
    static constexpr auto fields =
        std::tuple{field("id", &ClickEvent::id), field("t", &ClickEvent::t), field("x", &ClickEvent::x),
                   field("y", &ClickEvent::y), field("right", &ClickEvent::right)};
};
template <>
struct Schema<CursorSample> {
    static constexpr bool strict = false;
    static constexpr auto fields =
        std::tuple{field("t", &CursorSample::t), field("x", &CursorSample::x), field("y", &CursorSample::y)};
};
template <>
struct Schema<ZoomSegment> {
    static constexpr bool strict = false;
    static constexpr auto fields = std::tuple{
        field("id", &ZoomSegment::id),       field("start", &ZoomSegment::start), field("end", &ZoomSegment::end),
        field("scale", &ZoomSegment::scale), field("focus", &ZoomSegment::focus), field("follow", &ZoomSegment::follow),
        field("auto", &ZoomSegment::isAuto),
    };
};
template <>
struct Schema<RecordingMeta> {
    static constexpr bool strict = false;
    static constexpr auto fields = std::tuple{
        field("videoFile", &RecordingMeta::videoFile),
        field("width", &RecordingMeta::width),
        field("height", &RecordingMeta::height),
        field("duration", &RecordingMeta::duration),
        field("fps", &RecordingMeta::fps),
        field("orientation", &RecordingMeta::orientation),
        field("source", &RecordingMeta::source),
        field("cursor", &RecordingMeta::cursor),
        field("clicks", &RecordingMeta::clicks),
        field("keys", &RecordingMeta::keys),
        field("webcamFile", &RecordingMeta::webcamFile),
        field("webcamOffset", &RecordingMeta::webcamOffset),
        field("webcamMirrored", &RecordingMeta::webcamMirrored),
        field("hasAudio", &RecordingMeta::hasAudio),
    };
};
template <>
struct Schema<EditSettings> {
    static constexpr bool strict = false;
    static constexpr auto fields = std::tuple{
        field("zooms", &EditSettings::zooms),
        field("background", &EditSettings::background),
        field("padding", &EditSettings::padding),
        field("cornerRadius", &EditSettings::cornerRadius),
        field("shadow", &EditSettings::shadow),
        field("aspect", &EditSettings::aspect),
        field("trimStart", &EditSettings::trimStart),
        field("trimEnd", &EditSettings::trimEnd),
        field("cuts", &EditSettings::cuts),
        field("speeds", &EditSettings::speeds),
        field("showCursor", &EditSettings::showCursor),
        field("cursorSize", &EditSettings::cursorSize),
        field("cursorSmoothing", &EditSettings::cursorSmoothing),
        field("clickRipple", &EditSettings::clickRipple),
        field("showWebcam", &EditSettings::showWebcam),
        field("webcamCorner", &EditSettings::webcamCorner),
        field("webcamSize", &EditSettings::webcamSize),
        field("includeAudio", &EditSettings::includeAudio),
    };
};
template <>
struct Schema<Project> {
    // Being forgiving, a project can be read from any JSON object, which decodeProject relies on
    // when it dereferences the result.
    static constexpr bool strict = false;
    static constexpr auto fields = std::tuple{
        field("id", &Project::id),           field("name", &Project::name),
        field("created", &Project::created), field("modified", &Project::modified),
        field("meta", &Project::meta),       field("edit", &Project::edit),
        field("version", &Project::version),
    };
};

// Schema is only declared for other types, so naming its fields fails quietly there and the record
// codec is not considered for them.
template <class T>
concept Record = requires {
    Schema<T>::fields;
};

// Holds for types that have an enumCases overload. Those overloads take scoped enumerations, to
// which numbers and booleans do not convert, so no other codec is shadowed.
template <class T>
concept TextEnum = requires {
    enumCases(T{});
};

template <>
struct Codec<double> {
    static void write(JsonWriter& o, double v, const Path& at) {
        if (!std::isfinite(v)) notFinite(at);
        o.value(v);
    }
    static void check(double v, const Path& at) {
        // Must stay the same test as in write, or checkEncodable would accept a project that
        // encodeProject then refuses.
        if (!std::isfinite(v)) notFinite(at);
    }
    static std::optional<double> read(Element e) { return readDouble(e); }
};

template <>
struct Codec<std::int64_t> {
    // The path is unused where a value cannot fail; it stays in the signature because lists and
    // records call every codec in the same way.
    static void write(JsonWriter& o, std::int64_t v, const Path&) { o.value(v); }
    static void check(std::int64_t, const Path&) {}
    static std::optional<std::int64_t> read(Element e) { return readInt(e); }
};

template <>
struct Codec<bool> {
    static void write(JsonWriter& o, bool v, const Path&) { o.value(v); }
    static void check(bool, const Path&) {}
    static std::optional<bool> read(Element e) {
        // Only true and false count; 0, 1 and "true" are refused, and a forgiving record then
        // keeps its default.
        if (e.type() != Type::BOOL) return std::nullopt;
        return bool(e);
    }
};

template <>
struct Codec<std::string> {
    static void write(JsonWriter& o, const std::string& v, const Path&) { o.value(v); }
    static void check(const std::string&, const Path&) {}
    static std::optional<std::string> read(Element e) {
        if (auto t = readText(e)) return std::string(*t);
        return std::nullopt;
    }
};

template <>
struct Codec<UUID> {
    static void write(JsonWriter& o, const UUID& v, const Path&) { o.value(v.text()); }
    static void check(const UUID&, const Path&) {}
    static std::optional<UUID> read(Element e) {
        // Text that is no identifier gives nullopt from parse: a click or zoom then keeps its
        // fresh id, while a cut or speed span fails.
        if (auto t = readText(e)) return UUID::parse(*t);
        return std::nullopt;
    }
};

template <>
struct Codec<Date> {
    static void write(JsonWriter& o, const Date& v, const Path&) { o.value(formatDate(v)); }
    static void check(const Date&, const Path&) {}
    static std::optional<Date> read(Element e) {
        // The file holds whole seconds, so a project with fractional dates does not compare equal
        // to itself after a round trip.
        if (auto t = readText(e)) return parseDate(*t);
        return std::nullopt;
    }
};

template <TextEnum E>
struct Codec<E> {
    static void write(JsonWriter& o, E v, const Path&) { o.value(rawValue(v)); }
    static void check(E, const Path&) {}
    static std::optional<E> read(Element e) {
        // A text outside the case table, such as "21:9" for the aspect, gives nullopt, and the
        // settings keep wide.
        if (auto t = readText(e)) return enumFromRaw<E>(*t);
        return std::nullopt;
    }
};

// An optional field is left out when absent, and absent when missing, null or unusable.
template <class T>
struct Codec<std::optional<T>> {
    // The value must be present, as it is dereferenced without a test; the record writer skips
    // empty optionals before it gets here.
    static void write(JsonWriter& o, const std::optional<T>& v, const Path& at) { Codec<T>::write(o, *v, at); }
    static void check(const std::optional<T>& v, const Path& at) {
        if (v) Codec<T>::check(*v, at);
    }
    // The outer optional is always filled, so an unusable value counts as read successfully and
    // yields an absent one: "trimEnd":"abc" leaves trimEnd empty and does not trip the failure
    // branch of the record reader.
    static std::optional<std::optional<T>> read(Element e) { return std::optional<T>(Codec<T>::read(e)); }
};

// A list is read whole: one element that fails makes the list fail.
template <class T>
struct Codec<std::vector<T>> {
    static void write(JsonWriter& o, const std::vector<T>& v, const Path& at) {
        o.beginArray();
        for (std::size_t i = 0; i < v.size(); ++i) Codec<T>::write(o, v[i], at.element(i));
        o.endArray();
    }
    static void check(const std::vector<T>& v, const Path& at) {
        for (std::size_t i = 0; i < v.size(); ++i) Codec<T>::check(v[i], at.element(i));
    }
    static std::optional<std::vector<T>> read(Element e) {
        if (e.type() != Type::ARRAY) return std::nullopt;
        const simdjson::dom::array list(e);
        std::vector<T> items;
        // Only a reservation; the loop below decides the real length.
        items.reserve(list.size());
        for (Element item : list) {
            // A null element is not skipped as a null field is: in a list of numbers, [0.5,null,2]
            // fails as a whole, because dropping one entry would hide that the data is damaged.
            auto value = Codec<T>::read(item);
            if (!value) return std::nullopt;
            items.push_back(std::move(*value));
        }
        return items;
    }
};

template <Record R>
struct Codec<R> {
    static constexpr auto& fields = Schema<R>::fields;
    // Needed at compile time, as the reader keeps one slot per field in a fixed array.
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

    // The fold over the comma operator runs left to right, which guarantees that keys appear in
    // table order. Each field gets its own lambda so that a return inside it skips that field
    // alone.
    static void write(JsonWriter& o, const R& r, const Path& at) {
        o.beginObject();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        const auto& value = r.*(f.member);
                        if constexpr (isOptional<std::remove_cvref_t<decltype(value)>>)
                            if (!value) return;
                        // Comes after the test for an empty optional, since a key once written
                        // must be followed by a value.
                        o.key(f.name);
                        Codec<std::remove_cvref_t<decltype(value)>>::write(o, value, at.field(f.name));
                    }(),
                    ...);
            },
            fields);
        o.endObject();
    }

    // Visits the same fields with the same paths as write, so both report the same first offending
    // value.
    static void check(const R& r, const Path& at) {
        std::apply(
            [&](const auto&... f) {
                (Codec<std::remove_cvref_t<decltype(r.*(f.member))>>::check(r.*(f.member), at.field(f.name)), ...);
            },
            fields);
    }

    // Forgiving records give each field its default when the value does not fit; strict ones
    // fail as a whole. The last of repeated keys counts.
    static std::optional<R> read(Element e) {
        // The one way a forgiving record can fail: the value is not an object at all.
        if (e.type() != Type::OBJECT) return std::nullopt;
        // Collects the values by table position first and converts them afterwards, so key order
        // in the file is irrelevant and a repeated key is settled before any conversion.
        std::array<std::optional<Element>, count> found{};
        for (auto [key, value] : simdjson::dom::object(e)) {
            if (value.is_null()) {
                // Null also cancels an earlier value of the same key: {"fps":30,"fps":null} leaves
                // the slot empty, and fps becomes its default, 60.
                indexOf(key, [&](std::size_t i) { found[i].reset(); });
                continue;
            }
            indexOf(key, [&](std::size_t i) { found[i] = value; });
        }
        // Evaluates the member defaults, including random ids and present dates; a field without a
        // usable value simply keeps what is set here.
        R r{};
        bool ok = true;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        // Advances before the early return below; otherwise one missing field
                        // would shift every later field onto its neighbour's value.
                        const std::size_t at = i++;
                        using V = std::remove_cvref_t<decltype(r.*(f.member))>;
                        if (!found[at]) {
                            if (Schema<R>::strict) ok = false;
                            return;
                        }
                        if (auto v = Codec<V>::read(*found[at]))
                            r.*(f.member) = std::move(*v);
                        else if (Schema<R>::strict)
                            ok = false;
                    }(),
                    ...);
            },
            fields);
        if (!ok) return std::nullopt;
        return r;
    }

private:
    template <class F>
    static void indexOf(std::string_view key, F&& use) {
        // Counts through the whole table and calls use with the position of the matching name.
        // Both branches advance i to keep it in step with the fields, and an unknown key matches
        // nothing and is ignored.
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((f.name == key ? use(i++) : void(i++)), ...); }, fields);
    }
};

// A background is one of three cases, each with its payload under "_0": {"gradient":{"_0":3}}.
template <>
struct Codec<Background> {
    // Must keep the order of the variant's alternatives and of Background::Case: write picks the
    // key by kind(), and the switch in read takes the same positions.
    static constexpr std::array<std::string_view, 3> kCases{"gradient", "solid", "image"};

    static void write(JsonWriter& o, const Background& b, const Path& at) {
        o.beginObject().key(kCases[std::size_t(b.kind())]).beginObject().key("_0");
        // The variant holds one alternative, so just one of these three tests succeeds and "_0"
        // gets a single value.
        if (const auto* g = b.asGradient()) Codec<std::int64_t>::write(o, g->index, at);
        // The extra link names the case in messages, as in "edit.background.solid.r".
        if (const auto* s = b.asSolid()) Codec<RGBA>::write(o, s->colour, at.field("solid"));
        if (const auto* i = b.asImage()) o.value(i->fileName);
        o.endObject().endObject();
    }
    static void check(const Background& b, const Path& at) {
        // A colour is the only payload with floating-point numbers, so the other two cases cannot
        // fail.
        if (const auto* s = b.asSolid()) Codec<RGBA>::check(s->colour, at.field("solid"));
    }
    static std::optional<Background> read(Element e) {
        if (e.type() != Type::OBJECT) return std::nullopt;
        // Exactly one case key ("Invalid number of keys found, expected one."); other keys don't
        // count, and the last of repeated keys counts.
        std::array<std::optional<Element>, 3> found{};
        // Unlike a record field, a null here still fills its slot: {"gradient":null,"solid":{...}}
        // counts as two cases and is refused.
        for (auto [key, value] : simdjson::dom::object(e))
            for (std::size_t i = 0; i < kCases.size(); ++i)
                if (key == kCases[i]) found[i] = value;
        int cases = 0;
        std::size_t which = 0;
        for (std::size_t i = 0; i < found.size(); ++i)
            if (found[i]) ++cases, which = i;
        // The count is tested first: with no case key, which is still 0 and found[0] is empty, so
        // it must not be dereferenced.
        if (cases != 1 || found[which]->type() != Type::OBJECT) return std::nullopt;
        std::optional<Element> payload;
        for (auto [key, value] : simdjson::dom::object(*found[which]))
            if (key == "_0") payload = value;
        if (!payload || payload->is_null()) return std::nullopt;
        switch (which) {
            case 0:
                if (auto index = readInt(*payload)) return Background::gradient(*index);
                return std::nullopt;
            case 1:
                // Colours are strict, so one without "a" makes the whole background fail, and the
                // settings fall back to gradient 0.
                if (auto colour = Codec<RGBA>::read(*payload)) return Background::solid(*colour);
                return std::nullopt;
            default:
                // Copies the name out of the parser's buffer into the background.
                if (auto name = readText(*payload)) return Background::image(std::string(*name));
                return std::nullopt;
        }
    }
};

}  // namespace

// Throws std::invalid_argument at the first number that is not finite, in file order; the partial
// text is discarded with the local writer.
std::string encodeProject(const Project& project) {
    JsonWriter out;
    // About 60 bytes per pointer sample; one allocation for an hour-long recording.
    out.reserve(1024 + project.meta.cursor.size() * 64 + project.meta.clicks.size() * 100);
    Codec<Project>::write(out, project, Path{});
    return out.take();
}

namespace {

template <class T>
void writeList(JsonWriter& out, const std::vector<T>& items, std::string_view name) {
    // The path starts at the list itself, so a message reads "cursor[3].x" without the "meta." it
    // has when a whole project is written.
    const Path root;
    Codec<std::vector<T>>::write(out, items, root.field(name));
}

// The text with every integer that fits in neither 64-bit form written with a fraction ("1e20"
// digits become "…0.0"), so that it reads as the double it stands for, as any other number too
// large for an integer does. Texts inside strings are left alone.
std::string integersBeyond64BitsAsDecimals(std::string_view json) {
    std::string out;
    // Each widened integer adds two characters, so 16 spare bytes cover eight of them before the
    // string has to grow.
    out.reserve(json.size() + 16);
    bool inString = false;
    for (std::size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < json.size()) out.push_back(json[++i]);
            else if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') inString = true;
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            ++i;
            continue;
        }
        // A leading minus belongs to the token, so the digits are searched from the character
        // after it.
        std::size_t end = i + (c == '-' ? 1 : 0);
        while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
        // Digits followed by a point or an exponent are already read as a double and get no
        // suffix.
        const bool integer = end == json.size() || (json[end] != '.' && json[end] != 'e' && json[end] != 'E');
        const std::string_view token = json.substr(i, end - i);
        out.append(token);
        if (integer) {
            std::int64_t asSigned;
            std::uint64_t asUnsigned;
            const char* first = token.data();
            const char* last = token.data() + token.size();
            // Tries signed, then unsigned: 18446744073709551615 fits the second form and stays as
            // it is, while 18446744073709551616 fits neither and becomes 18446744073709551616.0. A
            // negative number below the signed range fails both, as the unsigned form takes no
            // minus.
            const bool fits = std::from_chars(first, last, asSigned).ec == std::errc() ||
                              std::from_chars(first, last, asUnsigned).ec == std::errc();
            // The length test keeps a lone minus from being given a fraction.
            if (!fits && token.size() > 1) out.append(".0");
        }
        i = end;
    }
    return out;
}

}  // namespace

// Writes just the array, without a key; the name given here serves error messages only.
void writeJson(JsonWriter& out, const std::vector<CursorSample>& samples) { writeList(out, samples, "cursor"); }
void writeJson(JsonWriter& out, const std::vector<ClickEvent>& clicks) { writeList(out, clicks, "clicks"); }
void writeJson(JsonWriter& out, const std::vector<double>& times) { writeList(out, times, "keys"); }

// Makes the same finiteness checks as encodeProject and throws the same message, but builds no
// text.
void checkEncodable(const Project& project) { Codec<Project>::check(project, Path{}); }

Project decodeProject(std::string_view json) {
    // One parser per thread: it keeps its buffers between documents.
    thread_local simdjson::dom::parser parser;
    // simdjson reads in blocks past the end of its input, so the text is copied into a buffer with
    // the padding it requires.
    const simdjson::padded_string text(json);
    Element root;
    auto error = parser.parse(text).get(root);
    // The widening scan runs only after a number error, so ordinary files are parsed once and
    // never rewritten.
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) {
        // An integer beyond 64 bits is a number like any other: read as the double it stands
        // for. A document whose numbers are still unreadable then is not JSON.
        const simdjson::padded_string widened(integersBeyond64BitsAsDecimals(json));
        // Parsing again with the same parser replaces the first tree, and root is set anew. A
        // widened number suits a floating-point field; in an integer field such as orientation it
        // is out of range, so the default is kept.
        error = parser.parse(widened).get(root);
        if (error) throw std::invalid_argument("The project file is not valid JSON.");
        if (root.type() != Type::OBJECT) throw std::invalid_argument("The project file does not hold a JSON object.");
        // Dereferencing needs no test: the root is known to be an object, and Project is a
        // forgiving record, so the read cannot give nullopt.
        return *Codec<Project>::read(root);
    }
    // Every other parse error ends here, including that of an empty text.
    if (error) throw std::invalid_argument("The project file is not valid JSON.");
    // A list or a bare value is refused, whereas {} is accepted and gives a project made entirely
    // of defaults.
    if (root.type() != Type::OBJECT) throw std::invalid_argument("The project file does not hold a JSON object.");
    // Default identifier and dates are fresh: created, then modified, at the moment of reading.
    return *Codec<Project>::read(root);
}

}  // namespace cvl
