#include "model/ProjectJson.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace cvl {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Writing. Every Double goes through number(), which refuses what JSON cannot hold and says where
// it was, so the caller's message points at the bad field.

std::string fieldPath(std::string_view record, std::string_view field) {
    std::string path(record);
    if (!path.empty()) path += '.';
    path += field;
    return path;
}

OrderedJson number(std::string_view record, std::string_view field, double value) {
    if (!std::isfinite(value))
        throw std::invalid_argument("The project cannot be written: " + fieldPath(record, field) +
                                    " is not a finite number.");
    return value;
}

OrderedJson encode(const NPoint& p, std::string_view at) {
    OrderedJson j = OrderedJson::object();
    j["x"] = number(at, "x", p.x);
    j["y"] = number(at, "y", p.y);
    return j;
}

OrderedJson encode(const RGBA& c, std::string_view at) {
    OrderedJson j = OrderedJson::object();
    j["r"] = number(at, "r", c.r);
    j["g"] = number(at, "g", c.g);
    j["b"] = number(at, "b", c.b);
    j["a"] = number(at, "a", c.a);
    return j;
}

OrderedJson encode(const TimeSpan& s, std::string_view at) {
    OrderedJson j = OrderedJson::object();
    j["id"] = s.id.text();
    j["start"] = number(at, "start", s.start);
    j["end"] = number(at, "end", s.end);
    return j;
}

OrderedJson encode(const SpeedSpan& s, std::string_view at) {
    OrderedJson j = OrderedJson::object();
    j["id"] = s.id.text();
    j["start"] = number(at, "start", s.start);
    j["end"] = number(at, "end", s.end);
    j["factor"] = number(at, "factor", s.factor);
    return j;
}

OrderedJson encode(const ClickEvent& c, std::string_view at) {
    OrderedJson j = OrderedJson::object();
    j["id"] = c.id.text();
    j["t"] = number(at, "t", c.t);
    j["x"] = number(at, "x", c.x);
    j["y"] = number(at, "y", c.y);
    j["right"] = c.right;
    return j;
}

OrderedJson encode(const CursorSample& s, std::string_view at) {
    OrderedJson j = OrderedJson::object();
    j["t"] = number(at, "t", s.t);
    j["x"] = number(at, "x", s.x);
    j["y"] = number(at, "y", s.y);
    return j;
}

OrderedJson encode(const ZoomSegment& z, std::string_view at) {
    OrderedJson j = OrderedJson::object();
    j["id"] = z.id.text();
    j["start"] = number(at, "start", z.start);
    j["end"] = number(at, "end", z.end);
    j["scale"] = number(at, "scale", z.scale);
    j["focus"] = encode(z.focus, fieldPath(at, "focus"));
    j["follow"] = z.follow;
    j["auto"] = z.isAuto;
    return j;
}

OrderedJson encode(const Background& b, std::string_view at) {
    OrderedJson payload = OrderedJson::object();
    OrderedJson j = OrderedJson::object();
    if (const auto* g = b.asGradient()) {
        payload["_0"] = g->index;
        j["gradient"] = std::move(payload);
    } else if (const auto* s = b.asSolid()) {
        payload["_0"] = encode(s->colour, fieldPath(at, "solid"));
        j["solid"] = std::move(payload);
    } else if (const auto* i = b.asImage()) {
        payload["_0"] = i->fileName;
        j["image"] = std::move(payload);
    }
    return j;
}

template <class T>
OrderedJson encodeList(const std::vector<T>& items, std::string_view at) {
    OrderedJson list = OrderedJson::array();
    for (std::size_t i = 0; i < items.size(); ++i)
        list.push_back(encode(items[i], std::string(at) + "[" + std::to_string(i) + "]"));
    return list;
}

OrderedJson encode(const RecordingMeta& m) {
    constexpr std::string_view at = "meta";
    OrderedJson j = OrderedJson::object();
    j["videoFile"] = m.videoFile;
    j["width"] = number(at, "width", m.width);
    j["height"] = number(at, "height", m.height);
    j["duration"] = number(at, "duration", m.duration);
    j["fps"] = number(at, "fps", m.fps);
    j["orientation"] = m.orientation;
    j["source"] = rawValue(m.source);
    j["cursor"] = encodeList(m.cursor, "meta.cursor");
    j["clicks"] = encodeList(m.clicks, "meta.clicks");
    OrderedJson keys = OrderedJson::array();
    for (std::size_t i = 0; i < m.keys.size(); ++i)
        keys.push_back(number(at, "keys[" + std::to_string(i) + "]", m.keys[i]));
    j["keys"] = std::move(keys);
    if (m.webcamFile) j["webcamFile"] = *m.webcamFile;
    j["webcamOffset"] = number(at, "webcamOffset", m.webcamOffset);
    j["webcamMirrored"] = m.webcamMirrored;
    j["hasAudio"] = m.hasAudio;
    return j;
}

OrderedJson encode(const EditSettings& e) {
    constexpr std::string_view at = "edit";
    OrderedJson j = OrderedJson::object();
    j["zooms"] = encodeList(e.zooms, "edit.zooms");
    j["background"] = encode(e.background, "edit.background");
    j["padding"] = number(at, "padding", e.padding);
    j["cornerRadius"] = number(at, "cornerRadius", e.cornerRadius);
    j["shadow"] = number(at, "shadow", e.shadow);
    j["aspect"] = rawValue(e.aspect);
    j["trimStart"] = number(at, "trimStart", e.trimStart);
    if (e.trimEnd) j["trimEnd"] = number(at, "trimEnd", *e.trimEnd);
    j["cuts"] = encodeList(e.cuts, "edit.cuts");
    j["speeds"] = encodeList(e.speeds, "edit.speeds");
    j["showCursor"] = e.showCursor;
    j["cursorSize"] = number(at, "cursorSize", e.cursorSize);
    j["cursorSmoothing"] = number(at, "cursorSmoothing", e.cursorSmoothing);
    j["clickRipple"] = e.clickRipple;
    j["showWebcam"] = e.showWebcam;
    j["webcamCorner"] = rawValue(e.webcamCorner);
    j["webcamSize"] = number(at, "webcamSize", e.webcamSize);
    j["includeAudio"] = e.includeAudio;
    return j;
}

// ---------------------------------------------------------------------------------------------
// Reading. Each reader answers nullopt when the value does not fit; forgiving records turn that
// into the field's default, strict records pass it up.

std::optional<double> readDouble(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_integer: return static_cast<double>(j.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(j.get<std::uint64_t>());
        case Json::value_t::number_float: {
            // A literal too large for a double comes out infinite; it has no finite value to keep.
            const double v = j.get<double>();
            if (!std::isfinite(v)) return std::nullopt;
            return v;
        }
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> readInt(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_integer: return j.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(v);
        }
        case Json::value_t::number_float: {
            // 3.0 is a whole number written with a fraction; 3.5 or 1e300 do not fit an Int.
            const double v = j.get<double>();
            if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
            if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
            return static_cast<std::int64_t>(v);
        }
        default: return std::nullopt;
    }
}

std::optional<bool> readBool(const Json& j) {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
}

std::optional<std::string> readString(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
}

std::optional<UUID> readUUID(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return UUID::parse(j.get_ref<const std::string&>());
}

std::optional<Date> readDate(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return parseDate(j.get_ref<const std::string&>());
}

// The value under key, or nullptr when the key is missing or null (which read alike).
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Forgiving field: the decoded value, or fallback when missing, null or unusable.
template <class Reader, class T>
T field(const Json& object, const char* key, Reader read, T fallback) {
    if (const Json* value = member(object, key))
        if (auto decoded = read(*value)) return std::move(*decoded);
    return fallback;
}

// Optional field: absent when missing, null or not of its type. Strict records fail as a whole
// when any of theirs is absent.
template <class Reader>
auto optionalField(const Json& object, const char* key, Reader read) -> decltype(read(object)) {
    if (const Json* value = member(object, key)) return read(*value);
    return std::nullopt;
}

// A list is read whole: one element that fails makes the list fail.
template <class Reader>
auto readList(Reader read) {
    return [read](const Json& j) -> std::optional<std::vector<typename decltype(read(j))::value_type>> {
        if (!j.is_array()) return std::nullopt;
        std::vector<typename decltype(read(j))::value_type> items;
        items.reserve(j.size());
        for (const Json& element : j) {
            auto item = read(element);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        }
        return items;
    };
}

template <class E, std::optional<E> (*fromRaw)(std::string_view)>
std::optional<E> readEnum(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return fromRaw(j.get_ref<const std::string&>());
}

std::optional<NPoint> readNPoint(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto x = optionalField(j, "x", readDouble);
    const auto y = optionalField(j, "y", readDouble);
    if (!x || !y) return std::nullopt;
    return NPoint{*x, *y};
}

std::optional<RGBA> readRGBA(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto r = optionalField(j, "r", readDouble);
    const auto g = optionalField(j, "g", readDouble);
    const auto b = optionalField(j, "b", readDouble);
    const auto a = optionalField(j, "a", readDouble);
    if (!r || !g || !b || !a) return std::nullopt;
    return RGBA{*r, *g, *b, *a};
}

std::optional<TimeSpan> readTimeSpan(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto id = optionalField(j, "id", readUUID);
    const auto start = optionalField(j, "start", readDouble);
    const auto end = optionalField(j, "end", readDouble);
    if (!id || !start || !end) return std::nullopt;
    return TimeSpan{*id, *start, *end};
}

std::optional<SpeedSpan> readSpeedSpan(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto id = optionalField(j, "id", readUUID);
    const auto start = optionalField(j, "start", readDouble);
    const auto end = optionalField(j, "end", readDouble);
    const auto factor = optionalField(j, "factor", readDouble);
    if (!id || !start || !end || !factor) return std::nullopt;
    return SpeedSpan{*id, *start, *end, *factor};
}

std::optional<Background> readBackground(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    // Exactly one case key ("Invalid number of keys found, expected one."); other keys don't count.
    int cases = 0;
    for (const char* key : {"gradient", "solid", "image"})
        if (j.contains(key)) ++cases;
    if (cases != 1) return std::nullopt;

    auto payload = [&j](const char* key) -> const Json* {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_object()) return nullptr;
        return member(*it, "_0");
    };
    if (j.contains("gradient")) {
        const Json* p = payload("gradient");
        if (!p) return std::nullopt;
        if (auto index = readInt(*p)) return Background::gradient(*index);
        return std::nullopt;
    }
    if (j.contains("solid")) {
        const Json* p = payload("solid");
        if (!p) return std::nullopt;
        if (auto colour = readRGBA(*p)) return Background::solid(*colour);
        return std::nullopt;
    }
    const Json* p = payload("image");
    if (!p) return std::nullopt;
    if (auto name = readString(*p)) return Background::image(std::move(*name));
    return std::nullopt;
}

std::optional<ClickEvent> readClick(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const ClickEvent d;  // its id is a fresh one
    return ClickEvent{
        .id = field(j, "id", readUUID, d.id),
        .t = field(j, "t", readDouble, d.t),
        .x = field(j, "x", readDouble, d.x),
        .y = field(j, "y", readDouble, d.y),
        .right = field(j, "right", readBool, d.right),
    };
}

std::optional<CursorSample> readCursorSample(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const CursorSample d;
    return CursorSample{
        .t = field(j, "t", readDouble, d.t),
        .x = field(j, "x", readDouble, d.x),
        .y = field(j, "y", readDouble, d.y),
    };
}

std::optional<ZoomSegment> readZoom(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const ZoomSegment d;  // its id is a fresh one
    return ZoomSegment{
        .id = field(j, "id", readUUID, d.id),
        .start = field(j, "start", readDouble, d.start),
        .end = field(j, "end", readDouble, d.end),
        .scale = field(j, "scale", readDouble, d.scale),
        .focus = field(j, "focus", readNPoint, d.focus),
        .follow = field(j, "follow", readBool, d.follow),
        .isAuto = field(j, "auto", readBool, d.isAuto),
    };
}

RecordingMeta readMeta(const Json* value) {
    const RecordingMeta d;
    if (!value || !value->is_object()) return d;
    const Json& j = *value;
    return RecordingMeta{
        .videoFile = field(j, "videoFile", readString, d.videoFile),
        .width = field(j, "width", readDouble, d.width),
        .height = field(j, "height", readDouble, d.height),
        .duration = field(j, "duration", readDouble, d.duration),
        .fps = field(j, "fps", readDouble, d.fps),
        .orientation = field(j, "orientation", readInt, d.orientation),
        .source = field(j, "source", readEnum<RecordingSource, recordingSourceFromRaw>, d.source),
        .cursor = field(j, "cursor", readList(readCursorSample), d.cursor),
        .clicks = field(j, "clicks", readList(readClick), d.clicks),
        .keys = field(j, "keys", readList(readDouble), d.keys),
        .webcamFile = optionalField(j, "webcamFile", readString),
        .webcamOffset = field(j, "webcamOffset", readDouble, d.webcamOffset),
        .webcamMirrored = field(j, "webcamMirrored", readBool, d.webcamMirrored),
        .hasAudio = field(j, "hasAudio", readBool, d.hasAudio),
    };
}

EditSettings readEdit(const Json* value) {
    const EditSettings d;
    if (!value || !value->is_object()) return d;
    const Json& j = *value;
    return EditSettings{
        .zooms = field(j, "zooms", readList(readZoom), d.zooms),
        .background = field(j, "background", readBackground, d.background),
        .padding = field(j, "padding", readDouble, d.padding),
        .cornerRadius = field(j, "cornerRadius", readDouble, d.cornerRadius),
        .shadow = field(j, "shadow", readDouble, d.shadow),
        .aspect = field(j, "aspect", readEnum<AspectChoice, aspectChoiceFromRaw>, d.aspect),
        .trimStart = field(j, "trimStart", readDouble, d.trimStart),
        .trimEnd = optionalField(j, "trimEnd", readDouble),
        .cuts = field(j, "cuts", readList(readTimeSpan), d.cuts),
        .speeds = field(j, "speeds", readList(readSpeedSpan), d.speeds),
        .showCursor = field(j, "showCursor", readBool, d.showCursor),
        .cursorSize = field(j, "cursorSize", readDouble, d.cursorSize),
        .cursorSmoothing = field(j, "cursorSmoothing", readDouble, d.cursorSmoothing),
        .clickRipple = field(j, "clickRipple", readBool, d.clickRipple),
        .showWebcam = field(j, "showWebcam", readBool, d.showWebcam),
        .webcamCorner = field(j, "webcamCorner", readEnum<Corner, cornerFromRaw>, d.webcamCorner),
        .webcamSize = field(j, "webcamSize", readDouble, d.webcamSize),
        .includeAudio = field(j, "includeAudio", readBool, d.includeAudio),
    };
}

}  // namespace

std::string encodeProject(const Project& project) {
    OrderedJson j = OrderedJson::object();
    j["id"] = project.id.text();
    j["name"] = project.name;
    j["created"] = formatDate(project.created);
    j["modified"] = formatDate(project.modified);
    j["meta"] = encode(project.meta);
    j["edit"] = encode(project.edit);
    j["version"] = project.version;
    // A name taken from a file name may hold bytes that are not UTF-8; keep the project savable.
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void checkEncodable(const Project& project) {
    auto finite = [](std::string_view record, std::string_view field, double value) { number(record, field, value); };
    auto item = [](std::string_view list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; };
    const RecordingMeta& m = project.meta;
    finite("meta", "width", m.width);
    finite("meta", "height", m.height);
    finite("meta", "duration", m.duration);
    finite("meta", "fps", m.fps);
    for (std::size_t i = 0; i < m.cursor.size(); ++i) {
        const auto& s = m.cursor[i];
        if (std::isfinite(s.t) && std::isfinite(s.x) && std::isfinite(s.y)) continue;
        encode(s, item("meta.cursor", i));
    }
    for (std::size_t i = 0; i < m.clicks.size(); ++i) {
        const auto& c = m.clicks[i];
        if (std::isfinite(c.t) && std::isfinite(c.x) && std::isfinite(c.y)) continue;
        encode(c, item("meta.clicks", i));
    }
    for (std::size_t i = 0; i < m.keys.size(); ++i) finite("meta", "keys[" + std::to_string(i) + "]", m.keys[i]);
    finite("meta", "webcamOffset", m.webcamOffset);
    // The edits are small; encoding them is the check.
    encode(project.edit);
}

Project decodeProject(std::string_view json) {
    Json j = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) throw std::invalid_argument("The project file is not valid JSON.");
    if (!j.is_object()) throw std::invalid_argument("The project file does not hold a JSON object.");

    // Default identifier and dates are fresh: created, then modified, at the moment of reading.
    Project project;
    project.id = field(j, "id", readUUID, project.id);
    project.name = field(j, "name", readString, project.name);
    project.created = field(j, "created", readDate, project.created);
    project.modified = field(j, "modified", readDate, project.modified);
    project.meta = readMeta(member(j, "meta"));
    project.edit = readEdit(member(j, "edit"));
    project.version = field(j, "version", readInt, project.version);
    return project;
}

}  // namespace cvl
