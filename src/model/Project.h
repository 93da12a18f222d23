#pragma once
// The project as plain values: what was recorded, every edit made to it, and the identifiers and
// dates that name it. Every record is copied when passed and compared field by field; numbers
// compare as IEEE values (a NaN is never equal, 0 equals -0) and texts by Unicode canonical
// equivalence. The JSON form lives in model/ProjectJson.h.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cvl {

// ---------------------------------------------------------------------------------------------
// Identifiers, dates and texts

// A 128-bit random identifier. Its text form is 36 upper-case hexadecimal digits in groups
// 8-4-4-4-12; the same text names a project's folder.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh version-4 identifier from a per-thread generator seeded by the system; safe to call
    // from any thread.
    static UUID random();
    // Reads the 36-character form, upper- or lower-case digits; nullopt for anything else.
    static std::optional<UUID> parse(std::string_view text);
    // Upper-case 8-4-4-4-12 text.
    std::string text() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

// An instant. Values made in code may carry fractions of a second; the project file keeps whole
// seconds, so a date read back is the written one truncated to the second.
using Date = std::chrono::system_clock::time_point;

// The present moment, as every default date is taken.
Date dateNow();
// RFC 3339 date-time in UTC with whole seconds and the suffix Z ("2024-05-01T09:30:00Z"); the
// fraction of a second is cut off.
std::string formatDate(Date date);
// Reads an RFC 3339 date-time: "T" or "t" between date and time, an optional fraction of a second,
// and "Z", "z" or a numeric offset "+hh:mm" / "-hh:mm". nullopt for anything else, including
// instants the clock cannot represent.
std::optional<Date> parseDate(std::string_view text);

// Unicode canonical equivalence of two UTF-8 texts (so a precomposed "é" equals "e" followed by a
// combining acute accent). Texts that are not valid UTF-8 compare by their bytes.
bool textEqual(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Strict records: the file must give every field.

// A position as fractions of the frame, origin at the top left, y downwards.
struct NPoint {
    double x = 0.5;
    double y = 0.5;
    friend bool operator==(const NPoint&, const NPoint&) = default;
};

// One cut: the recording time from start to end is left out of the output.
struct TimeSpan {
    UUID id = UUID::random();
    double start = 0;
    double end = 0;
    friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// Recording time from start to end plays factor times as fast.
struct SpeedSpan {
    UUID id = UUID::random();
    double start = 0;
    double end = 0;
    double factor = 2.0;
    friend bool operator==(const SpeedSpan&, const SpeedSpan&) = default;
};

// An sRGB colour, components 0 to 1.
struct RGBA {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;
    friend bool operator==(const RGBA&, const RGBA&) = default;
};

// ---------------------------------------------------------------------------------------------
// Enumerations with a text raw value: each enumeration's cases and their texts are listed once, in
// its case table; rawValue gives the text written to the file, and enumFromRaw accepts exactly
// those texts.

template <class E>
struct EnumCase {
    E value;
    std::string_view text;
};

enum class AspectChoice { wide, tall, square, classic };
inline constexpr std::array<EnumCase<AspectChoice>, 4> kAspectChoiceCases{{
    {AspectChoice::wide, "16:9"},
    {AspectChoice::tall, "9:16"},
    {AspectChoice::square, "1:1"},
    {AspectChoice::classic, "4:3"},
}};
constexpr const auto& enumCases(AspectChoice) { return kAspectChoiceCases; }

enum class Corner { topLeft, topRight, bottomLeft, bottomRight };
inline constexpr std::array<EnumCase<Corner>, 4> kCornerCases{{
    {Corner::topLeft, "topLeft"},
    {Corner::topRight, "topRight"},
    {Corner::bottomLeft, "bottomLeft"},
    {Corner::bottomRight, "bottomRight"},
}};
constexpr const auto& enumCases(Corner) { return kCornerCases; }

enum class RecordingSource { mac, imported, sample };
inline constexpr std::array<EnumCase<RecordingSource>, 3> kRecordingSourceCases{{
    {RecordingSource::mac, "mac"},
    {RecordingSource::imported, "imported"},
    {RecordingSource::sample, "sample"},
}};
constexpr const auto& enumCases(RecordingSource) { return kRecordingSourceCases; }

// Every case of an enumeration, in its table's order.
template <class E>
constexpr auto allCases() {
    std::array<E, enumCases(E{}).size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = enumCases(E{})[i].value;
    return out;
}
inline constexpr auto allAspectChoices = allCases<AspectChoice>();
inline constexpr auto allCorners = allCases<Corner>();
inline constexpr auto allRecordingSources = allCases<RecordingSource>();

template <class E>
constexpr std::string_view rawValue(E value) requires requires {
    enumCases(value);
}
{
    for (const auto& c : enumCases(value))
        if (c.value == value) return c.text;
    return enumCases(value)[0].text;
}

template <class E>
constexpr std::optional<E> enumFromRaw(std::string_view text) {
    for (const auto& c : enumCases(E{}))
        if (c.text == text) return c.value;
    return std::nullopt;
}

// What the canvas behind the video shows: a preset gradient (an index into the preset list), one
// colour, or a picture in the project folder (its file name).
struct Background {
    struct Gradient {
        std::int64_t index = 0;
        friend bool operator==(const Gradient&, const Gradient&) = default;
    };
    struct Solid {
        RGBA colour;
        friend bool operator==(const Solid&, const Solid&) = default;
    };
    struct Image {
        std::string fileName;
        friend bool operator==(const Image& a, const Image& b) { return textEqual(a.fileName, b.fileName); }
    };
    enum class Case { gradient, solid, image };

    std::variant<Gradient, Solid, Image> value{Gradient{0}};

    static Background gradient(std::int64_t index) { return {Gradient{index}}; }
    static Background solid(RGBA colour) { return {Solid{colour}}; }
    static Background image(std::string fileName) { return {Image{std::move(fileName)}}; }

    Case kind() const { return static_cast<Case>(value.index()); }
    // The payload of the given case, or nullptr when the background is another case.
    const Gradient* asGradient() const { return std::get_if<Gradient>(&value); }
    const Solid* asSolid() const { return std::get_if<Solid>(&value); }
    const Image* asImage() const { return std::get_if<Image>(&value); }

    friend bool operator==(const Background&, const Background&) = default;
};

// ---------------------------------------------------------------------------------------------
// Forgiving records: each field falls back to its default when the file does not give a usable
// value for it.

// One logged mouse click, or a tap marked on the preview.
struct ClickEvent {
    UUID id = UUID::random();
    double t = 0;    // seconds of recording time
    double x = 0.5;  // fraction of the frame width from the left edge
    double y = 0.5;  // fraction of the frame height from the top edge
    bool right = false;
    friend bool operator==(const ClickEvent&, const ClickEvent&) = default;
};

// One logged pointer position; x and y lie outside 0...1 when the pointer left the recorded area.
struct CursorSample {
    double t = 0;
    double x = 0.5;
    double y = 0.5;
    friend bool operator==(const CursorSample&, const CursorSample&) = default;
};

// One zoom. Its JSON key for isAuto is "auto" (a reserved word here).
struct ZoomSegment {
    UUID id = UUID::random();
    double start = 0;
    double end = 2.0;
    double scale = 2.0;
    NPoint focus{0.5, 0.5};
    bool follow = true;  // follows the pointer instead of staying on focus
    bool isAuto = true;  // made by the automatic zooms, not by hand
    friend bool operator==(const ZoomSegment&, const ZoomSegment&) = default;
};

// What was recorded, as found when the recording stopped or the video was imported.
struct RecordingMeta {
    std::string videoFile = "screen.mov";
    double width = 1280;
    double height = 720;
    double duration = 0;
    double fps = 60;
    std::int64_t orientation = 1;  // EXIF orientation code: 1, 3, 6 or 8
    RecordingSource source = RecordingSource::mac;
    std::vector<CursorSample> cursor;
    std::vector<ClickEvent> clicks;
    std::vector<double> keys;
    std::optional<std::string> webcamFile;
    double webcamOffset = 0;  // recording time at which the webcam movie starts
    bool webcamMirrored = true;
    bool hasAudio = false;

    friend bool operator==(const RecordingMeta& a, const RecordingMeta& b);
};

// Every edit of a project.
struct EditSettings {
    std::vector<ZoomSegment> zooms;
    Background background = Background::gradient(0);
    double padding = 0.07;
    double cornerRadius = 0.025;
    double shadow = 0.6;
    AspectChoice aspect = AspectChoice::wide;
    double trimStart = 0;
    std::optional<double> trimEnd;
    std::vector<TimeSpan> cuts;
    std::vector<SpeedSpan> speeds;
    bool showCursor = true;
    double cursorSize = 1.5;
    double cursorSmoothing = 0.6;
    bool clickRipple = true;
    bool showWebcam = true;
    Corner webcamCorner = Corner::bottomRight;
    double webcamSize = 0.24;
    bool includeAudio = true;

    // The six settings whose change needs a new timeline and composition. Never written to a file.
    struct TimelineKey {
        double trimStart = 0;
        std::optional<double> trimEnd;
        std::vector<TimeSpan> cuts;
        std::vector<SpeedSpan> speeds;
        bool includeAudio = true;
        bool showWebcam = true;

        explicit TimelineKey(const EditSettings& edit)
            : trimStart(edit.trimStart),
              trimEnd(edit.trimEnd),
              cuts(edit.cuts),
              speeds(edit.speeds),
              includeAudio(edit.includeAudio),
              showWebcam(edit.showWebcam) {}
        friend bool operator==(const TimelineKey&, const TimelineKey&) = default;
    };
    TimelineKey timelineKey() const { return TimelineKey(*this); }

    friend bool operator==(const EditSettings&, const EditSettings&) = default;
};

// One saved project, identified by id (also the name of its folder).
struct Project {
    UUID id = UUID::random();
    std::string name = "Recording";
    Date created = dateNow();
    Date modified = dateNow();
    RecordingMeta meta;
    EditSettings edit;
    std::int64_t version = 1;

    friend bool operator==(const Project& a, const Project& b);
};

}  // namespace cvl

// NPoint, AspectChoice, Corner and RecordingSource are hashable (enums by the standard library).
template <>
struct std::hash<cvl::NPoint> {
    std::size_t operator()(const cvl::NPoint& p) const noexcept;
};
template <>
struct std::hash<cvl::UUID> {
    std::size_t operator()(const cvl::UUID& id) const noexcept;
};
