/*
 * Fixes the JSON form of a project and the rules for reading it back, along with the equality,
 * identifier, date and error text behaviour the model relies on. Writing is strict: field order
 * and number form are exact, and non-finite numbers throw. Reading is lenient inside a readable
 * document, where a missing or mistyped field falls back to its default, but text that is not a
 * JSON object throws. Most writing and equality tests start from one fully populated project,
 * while the reading rules sit in a parameterized table whose rows pair a document with a check.
 */
#include "model/CVLError.h"
#include "model/ProjectJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>


namespace cvl {
namespace {

using namespace std::chrono_literals;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Written in upper case because that is the form UUID text takes on output, and some checks
// compare against this string directly.
const char* const kId1 = "0F8B5C1E-2D3A-4B5C-8D9E-0A1B2C3D4E5F";
const char* const kId2 = "11111111-2222-4333-8444-555555555555";

// The text must be a well-formed UUID, as the parse result is dereferenced without a check.
UUID id(const char* text) { return *UUID::parse(text); }

// Gives whole seconds only; tests that need a fraction add it as a duration.
Date at(std::int64_t secondsSinceEpoch) { return Date{std::chrono::seconds{secondsSinceEpoch}}; }

// A project with every field away from its default, so a field that is dropped or misread shows.
Project fullProject() {
    // Other tests depend on these contents. The non-finite test indexes keys[2], cursor[1] and the
    // first click, zoom, cut and speed, so the lists must not get shorter. The timeline key test
    // changes single settings and needs its new values to differ from those set here.
    Project p;
    p.id = id(kId1);
    p.name = "Demo ünïcode \"quoted\"";
    // Both dates are whole seconds, since the file format drops fractions and the round trip would
    // otherwise not compare equal.
    p.created = at(1714555800);
    p.modified = at(1714559400);
    p.version = 7;
    p.meta.videoFile = "screen.mp4";
    p.meta.width = 2560;
    p.meta.height = 1440.5;
    p.meta.duration = 12.25;
    p.meta.fps = 29.97;
    p.meta.orientation = 6;
    p.meta.source = RecordingSource::imported;
    // The second sample lies outside the 0 to 1 range, so a reader or writer that clamped
    // positions would fail the round trip.
    p.meta.cursor = {{0, 0.1, 0.2}, {0.016, -0.5, 1.5}};
    p.meta.clicks = {{id(kId2), 1.5, 0.25, 0.75, true}};
    p.meta.keys = {0.5, 1, 2.75};
    p.meta.webcamFile = "webcam.mov";
    p.meta.webcamOffset = 0.125;
    p.meta.webcamMirrored = false;
    p.meta.hasAudio = true;
    p.edit.zooms = {{id(kId2), 1, 3, 2.5, {0.3, 0.6}, false, false}};
    p.edit.background = Background::solid({0.1, 0.2, 0.3, 0.9});
    p.edit.padding = 0.1;
    p.edit.cornerRadius = 0.05;
    p.edit.shadow = 0.3;
    p.edit.aspect = AspectChoice::classic;
    p.edit.trimStart = 0.5;
    p.edit.trimEnd = 11;
    p.edit.cuts = {{id(kId1), 2, 3}};
    p.edit.speeds = {{id(kId2), 4, 6, 3}};
    p.edit.showCursor = false;
    p.edit.cursorSize = 2;
    p.edit.cursorSmoothing = 0.2;
    p.edit.clickRipple = false;
    p.edit.showWebcam = false;
    p.edit.webcamCorner = Corner::topLeft;
    p.edit.webcamSize = 0.3;
    p.edit.includeAudio = false;
    return p;
}

TEST(ProjectJson, WritesCompactTextInFieldOrder) {
    Project p;
    // Given in lower case, while the expected text has it in upper case.
    p.id = id("0f8b5c1e-2d3a-4b5c-8d9e-0a1b2c3d4e5f");
    p.name = "a/b";
    // The 999 ms must vanish: the time is cut to 09:30:00, not rounded up to 09:30:01.
    p.created = at(1714555800) + 999ms;
    p.modified = at(0);
    p.edit.background = Background::gradient(3);
    p.edit.zooms = {{id(kId2), 1, 3, 2, {0.5, 0.25}, true, false}};
    // Doubles keep a decimal point even when whole (1280.0), whereas integer fields such as
    // orientation and the gradient index do not. The slash in the name is not escaped. The unset
    // webcamFile and trimEnd leave no key at all, and the zoom's isAuto field is stored under
    // "auto".
    const std::string expected =
        R"({"id":"0F8B5C1E-2D3A-4B5C-8D9E-0A1B2C3D4E5F","name":"a/b","created":"2024-05-01T09:30:00Z",)"
        R"("modified":"1970-01-01T00:00:00Z","meta":{"videoFile":"screen.mov","width":1280.0,"height":720.0,)"
        R"("duration":0.0,"fps":60.0,"orientation":1,"source":"mac","cursor":[],"clicks":[],"keys":[],)"
        R"("webcamOffset":0.0,"webcamMirrored":true,"hasAudio":false},"edit":{"zooms":[{"id":)"
        R"("11111111-2222-4333-8444-555555555555","start":1.0,"end":3.0,"scale":2.0,"focus":{"x":0.5,"y":0.25},)"
        R"("follow":true,"auto":false}],"background":{"gradient":{"_0":3}},"padding":0.07,"cornerRadius":0.025,)"
        R"("shadow":0.6,"aspect":"16:9","trimStart":0.0,"cuts":[],"speeds":[],"showCursor":true,"cursorSize":1.5,)"
        R"("cursorSmoothing":0.6,"clickRipple":true,"showWebcam":true,"webcamCorner":"bottomRight",)"
        R"("webcamSize":0.24,"includeAudio":true},"version":1})";
    EXPECT_EQ(encodeProject(p), expected);
}

TEST(ProjectJson, WritesEveryBackgroundCaseAsCaseWithPayload) {
    struct Case {
        Background background;
        const char* json;
    } cases[] = {
        {Background::gradient(-2), R"({"gradient":{"_0":-2}})"},
        {Background::solid({1, 0, 0.5, 1}), R"({"solid":{"_0":{"r":1.0,"g":0.0,"b":0.5,"a":1.0}}})"},
        {Background::image("background-ABCDEF01.png"), R"({"image":{"_0":"background-ABCDEF01.png"}})"},
    };
    for (const auto& c : cases) {
        Project p;
        p.edit.background = c.background;
        const std::string written = encodeProject(p);
        // Searching up to the following "padding" key pins both ends of the background object, so
        // an extra member inside it would be noticed.
        EXPECT_NE(written.find(std::string(R"("background":)") + c.json + R"(,"padding")"), std::string::npos)
            << written;
        // The same text must also decode to the background it came from, which covers the negative
        // gradient index as well.
        EXPECT_EQ(decodeProject(encodeProject(p)).edit.background, c.background);
    }
}

TEST(ProjectJson, RoundTripKeepsEveryField) {
    const Project p = fullProject();
    const std::string text = encodeProject(p);
    const Project back = decodeProject(text);
    EXPECT_EQ(back, p);
    // Comparing the text again catches differences that project equality lets through, such as the
    // sign of a zero or another Unicode spelling of the same name.
    EXPECT_EQ(encodeProject(back), text);
    // The full project has trimEnd set, so a default one is needed to show that an absent value
    // stays absent.
    EXPECT_TRUE(decodeProject(encodeProject(Project{})).edit.trimEnd == std::nullopt);
}

TEST(ProjectJson, FractionOfASecondIsCutOnTheWayThroughTheFile) {
    Project p = fullProject();
    p.created = at(1714555800) + 250ms;
    const Project back = decodeProject(encodeProject(p));
    EXPECT_EQ(back.created, at(1714555800));
    // Equality sees the lost 250 ms, so a project with a fractional date is not equal to its own
    // saved copy.
    EXPECT_NE(back, p);
}

TEST(ProjectJson, WritingANonFiniteNumberFailsAndNamesIt) {
    // Each row names the path expected in the error, with list indexes, and a function that puts
    // one bad number at that place. The rows cover plain, optional, list, nested and background
    // values.
    struct Case {
        const char* where;
        std::function<void(Project&)> spoil;
    } cases[] = {
        {"edit.padding", [](Project& p) { p.edit.padding = nan; }},
        {"edit.trimEnd", [](Project& p) { p.edit.trimEnd = inf; }},
        {"meta.duration", [](Project& p) { p.meta.duration = -inf; }},
        {"meta.keys[2]", [](Project& p) { p.meta.keys[2] = nan; }},
        {"meta.clicks[0].x", [](Project& p) { p.meta.clicks[0].x = nan; }},
        {"meta.cursor[1].t", [](Project& p) { p.meta.cursor[1].t = inf; }},
        {"edit.zooms[0].focus.y", [](Project& p) { p.edit.zooms[0].focus.y = nan; }},
        {"edit.background.solid.a",
         [](Project& p) {
             // The full project's background is already solid, but replacing it whole leaves alpha
             // as the single bad component.
             p.edit.background = Background::solid({0, 0, 0, nan});
         }},
        {"edit.speeds[0].factor", [](Project& p) { p.edit.speeds[0].factor = inf; }},
        {"edit.cuts[0].start", [](Project& p) { p.edit.cuts[0].start = nan; }},
    };
    for (const auto& c : cases) {
        // A fresh copy per row ensures that one bad number is present and the reported path cannot
        // come from an earlier row.
        Project p = fullProject();
        c.spoil(p);
        try {
            (void)encodeProject(p);
            // Reached only if nothing was thrown. The test catches by hand because it must look
            // into the message, not just at the exception type.
            ADD_FAILURE() << c.where << ": writing succeeded";
        } catch (const std::invalid_argument& e) {
            // The message needs to contain the path but may say more around it.
            EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
        }
    }
}

TEST(ProjectJson, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    Project p;
    // The byte 0xFF can never occur in UTF-8. Writing turns it into U+FFFD, the bytes EF BF BD, so
    // saving succeeds but the original byte is lost. Reading is stricter and refuses a document
    // that holds such a byte.
    p.name = "bad\xff";
    const Project back = decodeProject(encodeProject(p));
    EXPECT_EQ(back.name, "bad\xEF\xBF\xBD");
}

TEST(ProjectJson, UnreadableDocumentsFail) {
    // A number beyond the range of a double has no value to keep: the document is unreadable.
    for (const char* text : {"{\"edit\":{\"padding\":1e999}}", "", "[]", "[{}]", "42", "\"x\"", "null", "{",
                             "{\"name\":\"a\"} x", "{\"a\":\"\xff\"}"}) {
        // The other rows are empty or truncated text, top-level values that are not objects, text
        // after the closing brace and invalid UTF-8. None may quietly turn into a default project.
        EXPECT_THROW(decodeProject(text), std::invalid_argument) << text;
    }
}

// Reading: each case is one document and what must come out of it.
struct ReadCase {
    // Becomes the test's name suffix, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    std::string json;
    // Receives the decoded project. An ASSERT inside leaves only this function, which is enough
    // because the test does nothing after calling it.
    std::function<void(const Project&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ReadCase. Without it, failure output would show the parameter as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Carries no state; it only ties the parameter type to the tests.
class ProjectRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProjectRead, Reads) {
    // A row whose document throws here fails before its check runs, so the table is for readable
    // documents only.
    const Project p = decodeProject(GetParam().json);
    GetParam().check(p);
}

// Default-constructed values that stand for "nothing was read" in the checks below. They follow
// any change of the defaults, which is why the MetaNull row also spells out literal values.
const RecordingMeta kMeta;
const EditSettings kEdit;

// Documents embedded in the edit object of an otherwise valid project.
std::string editWith(const std::string& members) { return R"({"edit":{)" + members + "}}"; }
// The counterpart for the meta object; members is the text between its braces, without a trailing
// comma.
std::string metaWith(const std::string& members) { return R"({"meta":{)" + members + "}}"; }

// A complete, valid cut. Placed beside a broken one, it shows that a bad element empties the whole
// list instead of being skipped.
const std::string kCut1 = R"({"id":")" + std::string(kId1) + R"(","start":1,"end":2})";
// The same for speeds, which need a factor as well as an id, a start and an end.
const std::string kSpeed1 = R"({"id":")" + std::string(kId2) + R"(","start":1,"end":2,"factor":4})";

// Returns its text unchanged; the table uses it around documents joined from several pieces.
std::string doc(std::string text) { return text; }

// The rows run from top-level fields through meta and edit to number limits. The function at the
// end turns each row's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectRead,
    testing::Values(
        ReadCase{"EmptyObjectGivesDefaults", "{}",
                 [](const Project& p) {
                     // Taken after decoding, so the difference to a date filled in by the reader
                     // is small and not negative unless the clock is set back. Five seconds leave
                     // room for a slow machine.
                     const auto now = dateNow();
                     EXPECT_EQ(p.name, "Recording");
                     // Missing dates must not leave a project that seems modified before it was
                     // created.
                     EXPECT_LE(p.created, p.modified);
                     EXPECT_LT(now - p.created, 5s);
                     EXPECT_EQ(p.meta, kMeta);
                     EXPECT_EQ(p.edit.zooms, kEdit.zooms);
                     EXPECT_EQ(p.edit, kEdit);
                     EXPECT_EQ(p.version, 1);
                     // A missing id is generated anew on each read, so decoding the same text
                     // twice gives two different projects.
                     EXPECT_NE(p.id, decodeProject("{}").id);
                 }},
        ReadCase{"EmptyNameStaysEmpty", R"({"name":""})", [](const Project& p) { EXPECT_EQ(p.name, ""); }},
        ReadCase{"NullNameIsDefault", R"({"name":null})", [](const Project& p) { EXPECT_EQ(p.name, "Recording"); }},
        ReadCase{"NumberNameIsDefault", R"({"name":5})", [](const Project& p) { EXPECT_EQ(p.name, "Recording"); }},
        ReadCase{"KeysInAnyOrderAndUnknownKeysIgnored",
                 doc(R"({"version":3,"extra":[1,2],"name":"N","id":")" + std::string(kId1) + R"("})"),
                 [](const Project& p) {
                     // Version comes first and id last here, the reverse of the written order, and
                     // the unknown array between them must be stepped over.
                     EXPECT_EQ(p.version, 3);
                     EXPECT_EQ(p.name, "N");
                     EXPECT_EQ(p.id, id(kId1));
                 }},
        ReadCase{"LowerCaseIdAccepted", R"({"id":"0f8b5c1e-2d3a-4b5c-8d9e-0a1b2c3d4e5f"})",
                 [](const Project& p) { EXPECT_EQ(p.id.text(), kId1); }},
        ReadCase{"MalformedIdIsFresh", R"({"id":"0F8B5C1E2D3A4B5C8D9E0A1B2C3D4E5F"})",
                 [](const Project& p) { EXPECT_NE(p.id.text(), kId1); }},
        ReadCase{"DatesWithOffsetAndFraction",
                 R"({"created":"2024-05-01T11:30:00.75+02:00","modified":"2024-05-01t09:30:00z"})",
                 [](const Project& p) {
                     // 11:30 at +02:00 is 09:30 UTC. The fraction survives reading, although
                     // writing would cut it. The second date shows that lower-case t and z are
                     // accepted.
                     EXPECT_EQ(p.created, at(1714555800) + 750ms);
                     EXPECT_EQ(p.modified, at(1714555800));
                 }},
        ReadCase{"UnreadableDateIsNow", R"({"created":"yesterday","modified":1714555800})",
                 [](const Project& p) {
                     // The first value is no date, and the second is a number, which is not taken
                     // as seconds since the epoch. Both become the current time.
                     EXPECT_LT(dateNow() - p.created, 5s);
                     EXPECT_LT(dateNow() - p.modified, 5s);
                 }},
        ReadCase{"MetaAsNumber", R"({"meta":5})", [](const Project& p) { EXPECT_EQ(p.meta, kMeta); }},
        ReadCase{"MetaAsArray", R"({"meta":[{"width":1}]})", [](const Project& p) { EXPECT_EQ(p.meta, kMeta); }},
        ReadCase{"MetaNull", R"({"meta":null,"edit":"x"})",
                 [](const Project& p) {
                     // Literal defaults, so that an accidental change to them is caught; comparing
                     // with kMeta alone would not show it.
                     EXPECT_EQ(p.meta.videoFile, "screen.mov");
                     EXPECT_EQ(p.meta.width, 1280);
                     EXPECT_EQ(p.meta.height, 720);
                     EXPECT_EQ(p.meta.fps, 60);
                     EXPECT_EQ(p.meta.orientation, 1);
                     EXPECT_EQ(p.meta.source, RecordingSource::mac);
                     EXPECT_FALSE(p.meta.webcamFile);
                     EXPECT_TRUE(p.meta.webcamMirrored);
                     EXPECT_FALSE(p.meta.hasAudio);
                     EXPECT_EQ(p.edit, kEdit);
                 }},
        ReadCase{"ZoomWithOnlyStart", doc(editWith(R"("zooms":[{"start":1}])")),
                 [](const Project& p) {
                     // A zoom may lack its id and everything but the start and is still kept,
                     // unlike a cut or speed, where a missing member empties the list.
                     ASSERT_EQ(p.edit.zooms.size(), 1u);
                     const ZoomSegment& z = p.edit.zooms[0];
                     EXPECT_EQ(z.start, 1);
                     EXPECT_EQ(z.end, 2.0);
                     EXPECT_EQ(z.scale, 2.0);
                     EXPECT_EQ(z.focus, (NPoint{0.5, 0.5}));
                     EXPECT_TRUE(z.follow);
                     EXPECT_TRUE(z.isAuto);
                 }},
        ReadCase{
            "ZoomFocusWithoutYKeepsTheRest",
            doc(editWith(R"("zooms":[{"start":1,"end":4,"scale":3,"focus":{"x":0.1},"follow":false,"auto":false}])")),
            [](const Project& p) {
                ASSERT_EQ(p.edit.zooms.size(), 1u);
                const ZoomSegment& z = p.edit.zooms[0];
                // The focus falls back as a unit: the given x of 0.1 is dropped along with the
                // missing y, while the zoom's other members keep their values.
                EXPECT_EQ(z.focus, (NPoint{0.5, 0.5}));
                EXPECT_EQ(z.end, 4);
                EXPECT_EQ(z.scale, 3);
                EXPECT_FALSE(z.follow);
                EXPECT_FALSE(z.isAuto);
            }},
        ReadCase{"ZoomsHoldingANumberAreEmpty", doc(editWith(R"("zooms":[{"start":1},5])")),
                 [](const Project& p) { EXPECT_TRUE(p.edit.zooms.empty()); }},
        ReadCase{"CutWithoutIdEmptiesCuts", doc(editWith(R"("cuts":[)" + kCut1 + R"(,{"start":3,"end":4}])")),
                 [](const Project& p) { EXPECT_TRUE(p.edit.cuts.empty()); }},
        ReadCase{"CutWithStringNumberEmptiesCuts",
                 doc(editWith(R"("cuts":[{"id":")" + std::string(kId1) + R"(","start":"1","end":2}])")),
                 [](const Project& p) { EXPECT_TRUE(p.edit.cuts.empty()); }},
        ReadCase{"ValidCutsAndSpeedsKept", doc(editWith(R"("cuts":[)" + kCut1 + R"(],"speeds":[)" + kSpeed1 + "]")),
                 [](const Project& p) {
                     ASSERT_EQ(p.edit.cuts.size(), 1u);
                     // Whole numbers in the document are accepted for these double fields, and the
                     // id ties each span to its own list.
                     EXPECT_EQ(p.edit.cuts[0], (TimeSpan{id(kId1), 1, 2}));
                     ASSERT_EQ(p.edit.speeds.size(), 1u);
                     EXPECT_EQ(p.edit.speeds[0], (SpeedSpan{id(kId2), 1, 2, 4}));
                 }},
        ReadCase{
            "SpeedWithoutFactorEmptiesSpeeds",
            doc(editWith(R"("speeds":[)" + kSpeed1 + R"(,{"id":")" + std::string(kId1) + R"(","start":1,"end":2}])")),
            [](const Project& p) { EXPECT_TRUE(p.edit.speeds.empty()); }},
        ReadCase{"ClickNotAnObjectEmptiesClicks", doc(metaWith(R"("clicks":[{"t":1},"click"])")),
                 [](const Project& p) { EXPECT_TRUE(p.meta.clicks.empty()); }},
        ReadCase{"ClickWithoutTKeptAtZero", doc(metaWith(R"("clicks":[{"x":0.2,"right":true}],"cursor":[{"t":2}])")),
                 [](const Project& p) {
                     // Clicks and cursor samples are as lenient as zooms: a missing time becomes 0
                     // and a missing coordinate 0.5, the middle. Only an element that is not an
                     // object empties the list.
                     ASSERT_EQ(p.meta.clicks.size(), 1u);
                     EXPECT_EQ(p.meta.clicks[0].t, 0);
                     EXPECT_EQ(p.meta.clicks[0].x, 0.2);
                     EXPECT_EQ(p.meta.clicks[0].y, 0.5);
                     EXPECT_TRUE(p.meta.clicks[0].right);
                     ASSERT_EQ(p.meta.cursor.size(), 1u);
                     EXPECT_EQ(p.meta.cursor[0], (CursorSample{2, 0.5, 0.5}));
                 }},
        ReadCase{"KeysWithOneTextAreEmpty", doc(metaWith(R"("keys":[1,"2",3])")),
                 [](const Project& p) { EXPECT_TRUE(p.meta.keys.empty()); }},
        ReadCase{"BackgroundWithTwoCases",
                 doc(editWith(R"("background":{"gradient":{"_0":2},"solid":{"_0":{"r":1,"g":1,"b":1,"a":1}}})")),
                 [](const Project& p) { EXPECT_EQ(p.edit.background, Background::gradient(0)); }},
        ReadCase{"BackgroundWithUnknownExtraKey", doc(editWith(R"("background":{"gradient":{"_0":3},"sunset":{}})")),
                 [](const Project& p) { EXPECT_EQ(p.edit.background, Background::gradient(3)); }},
        ReadCase{"SolidWithoutAlpha", doc(editWith(R"("background":{"solid":{"_0":{"r":1,"g":1,"b":1}}})")),
                 [](const Project& p) { EXPECT_EQ(p.edit.background, Background::gradient(0)); }},
        ReadCase{"SolidColour", doc(editWith(R"("background":{"solid":{"_0":{"r":1,"g":0.5,"b":0,"a":1}}})")),
                 [](const Project& p) {
                     // All four components are required; the row without alpha falls back to
                     // gradient 0 instead of assuming an opaque colour.
                     EXPECT_EQ(p.edit.background, Background::solid({1, 0.5, 0, 1}));
                 }},
        ReadCase{"ImageWithoutPayloadKey", doc(editWith(R"("background":{"image":{"name":"a.png"}})")),
                 [](const Project& p) { EXPECT_EQ(p.edit.background, Background::gradient(0)); }},
        ReadCase{"GradientWithFraction", doc(editWith(R"("background":{"gradient":{"_0":1.5},"padding":0.2})")),
                 [](const Project& p) { EXPECT_EQ(p.edit.background, Background::gradient(0)); }},
        ReadCase{"BackgroundWithNoCase", doc(editWith(R"("background":{})")),
                 [](const Project& p) { EXPECT_EQ(p.edit.background, Background::gradient(0)); }},
        ReadCase{"UnknownAspectCornerAndSourceTakeDefaults",
                 R"({"meta":{"source":"phone"},"edit":{"aspect":"21:9","webcamCorner":"middle"}})",
                 [](const Project& p) {
                     // A text that matches no known value costs only that field, not the object
                     // around it.
                     EXPECT_EQ(p.edit.aspect, AspectChoice::wide);
                     EXPECT_EQ(p.edit.webcamCorner, Corner::bottomRight);
                     EXPECT_EQ(p.meta.source, RecordingSource::mac);
                 }},
        ReadCase{"EnumsRefuseNonText", R"({"meta":{"source":1},"edit":{"aspect":2,"webcamCorner":0}})",
                 [](const Project& p) {
                     // Numbers are not taken as positions in the enum, even where one would be in
                     // range.
                     EXPECT_EQ(p.edit.aspect, AspectChoice::wide);
                     EXPECT_EQ(p.edit.webcamCorner, Corner::bottomRight);
                     EXPECT_EQ(p.meta.source, RecordingSource::mac);
                 }},
        ReadCase{"KnownEnumTexts", R"({"meta":{"source":"sample"},"edit":{"aspect":"9:16","webcamCorner":"topRight"}})",
                 [](const Project& p) {
                     // None of these three is the default, so the row fails if the texts were
                     // ignored.
                     EXPECT_EQ(p.edit.aspect, AspectChoice::tall);
                     EXPECT_EQ(p.edit.webcamCorner, Corner::topRight);
                     EXPECT_EQ(p.meta.source, RecordingSource::sample);
                 }},
        ReadCase{"TrimEndNullIsAbsentAndLeftOut", doc(editWith(R"("trimEnd":null)")),
                 [](const Project& p) {
                     // Null reads as absent, and an absent end is left out on writing rather than
                     // written as null.
                     EXPECT_FALSE(p.edit.trimEnd);
                     EXPECT_EQ(encodeProject(p).find("trimEnd"), std::string::npos);
                 }},
        ReadCase{"WebcamFileNumberIsAbsent", doc(metaWith(R"("webcamFile":5)")),
                 [](const Project& p) { EXPECT_FALSE(p.meta.webcamFile); }},
        ReadCase{"IntFieldsRefuseFractionsButTakeWholeFloats", R"({"version":2.5,"meta":{"orientation":6.0}})",
                 [](const Project& p) {
                     // 2.5 is refused and gives the default instead of being cut to 2, while 6.0
                     // has a whole value and is taken as 6.
                     EXPECT_EQ(p.version, 1);
                     EXPECT_EQ(p.meta.orientation, 6);
                 }},
        ReadCase{"IntFieldsRefuseHugeNumbers", R"({"version":9223372036854775808,"meta":{"orientation":1e300}})",
                 [](const Project& p) {
                     // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
                     // It must give the default, not wrap to a negative number or stop at the
                     // maximum.
                     EXPECT_EQ(p.version, 1);
                     EXPECT_EQ(p.meta.orientation, 1);
                 }},
        ReadCase{"BoolsRefuseZeroAndOne", R"({"meta":{"hasAudio":1,"webcamMirrored":0},"edit":{"showCursor":0}})",
                 [](const Project& p) {
                     // Each number is the opposite of the field's default, so converting 0 and 1
                     // to booleans would change the result and fail here.
                     EXPECT_FALSE(p.meta.hasAudio);
                     EXPECT_TRUE(p.meta.webcamMirrored);
                     EXPECT_TRUE(p.edit.showCursor);
                 }},
        ReadCase{"IntegersAcceptedAsDoubles", R"({"meta":{"width":1920,"height":18446744073709551615}})",
                 [](const Project& p) {
                     EXPECT_EQ(p.meta.width, 1920);
                     // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. A
                     // double cannot hold it exactly, but the literal rounds in the same way, so
                     // the comparison is exact.
                     EXPECT_EQ(p.meta.height, 18446744073709551615.0);
                 }},
        // Beyond both 64-bit forms an integer is the double it stands for: a Double field keeps
        // it, an Int field refuses it, and the text "1e30" inside a name is not touched.
        ReadCase{"IntegersBeyond64BitsReadAsDoubles",
                 R"({"name":"100000000000000000000","version":-10000000000000000000000,)"
                 R"("meta":{"width":1000000000000000000000000000000,"orientation":18446744073709551616}})",
                 [](const Project& p) {
                     // A run of digits inside quotes must come through unchanged even when it
                     // looks just like an oversized integer.
                     EXPECT_EQ(p.name, "100000000000000000000");
                     EXPECT_EQ(p.version, 1);
                     EXPECT_EQ(p.meta.width, 1e30);
                     EXPECT_EQ(p.meta.orientation, 1);
                 }},
        ReadCase{"OutOfRangeValuesKeptAsRead",
                 R"({"edit":{"padding":-1,"trimStart":5,"trimEnd":2,"zooms":[{"scale":0}]}})",
                 [](const Project& p) {
                     // Reading neither clamps nor reorders, so even an end before the start is
                     // kept. Code that uses these values has to cope with them, as
                     // Layout::videoRect does by treating negative padding as none.
                     EXPECT_EQ(p.edit.padding, -1);
                     EXPECT_EQ(p.edit.trimStart, 5);
                     EXPECT_EQ(p.edit.trimEnd, 2);
                     ASSERT_EQ(p.edit.zooms.size(), 1u);
                     EXPECT_EQ(p.edit.zooms[0].scale, 0);
                 }}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ProjectEquality, NumbersCompareAsIeeeValues) {
    Project a = fullProject();
    Project b = a;
    EXPECT_EQ(a, b);
    b.edit.padding = nan;
    // Both sides now hold NaN in the same field and still differ, because NaN equals nothing. A
    // project containing one is not even equal to its own copy.
    a.edit.padding = nan;
    EXPECT_NE(a, b);
    a.edit.padding = 0.0;
    b.edit.padding = -0.0;
    EXPECT_EQ(a, b);
    EXPECT_NE(NPoint(nan, 0), NPoint(nan, 0));
    // Equal keys must hash alike. Since 0.0 and -0.0 compare equal but have different bits,
    // hashing the raw bits would break this.
    EXPECT_EQ(std::hash<NPoint>{}({0.0, -0.0}), std::hash<NPoint>{}({-0.0, 0.0}));
    std::unordered_set<NPoint> points{{0.5, 0.5}, {-0.0, 1}};
    // The point was stored with -0.0 and is looked up with 0.0, which works only if hash and
    // equality agree.
    EXPECT_TRUE(points.contains({0.0, 1}));
}

TEST(ProjectEquality, TextsCompareByCanonicalEquivalence) {
    // The two spellings look identical on screen but differ in bytes and length, so a plain string
    // comparison would call them different.
    const std::string precomposed = "Caf\xC3\xA9";  // é as one code point
    const std::string decomposed = "Cafe\xCC\x81";  // e + combining acute accent
    EXPECT_TRUE(textEqual(precomposed, decomposed));
    EXPECT_FALSE(textEqual("Cafe", precomposed));
    // Compatibility forms (the "fi" ligature) are not canonically equivalent.
    EXPECT_FALSE(textEqual("\xEF\xAC\x81", "fi"));
    // Different invalid byte sequences must not both become U+FFFD and look equal.
    EXPECT_FALSE(textEqual("a\xff", "a\xfe"));

    // The rule must hold for the texts inside a project too: its name, the webcam file and the
    // background image name.
    Project a = fullProject();
    Project b = a;
    a.name = precomposed;
    b.name = decomposed;
    a.meta.webcamFile = precomposed;
    b.meta.webcamFile = decomposed;
    a.edit.background = Background::image(precomposed);
    b.edit.background = Background::image(decomposed);
    EXPECT_EQ(a, b);
    // An absent file name is not equal to a present one.
    b.meta.webcamFile.reset();
    EXPECT_NE(a, b);
}

TEST(ProjectEquality, TimelineKeyHoldsTheSixTimelineSettings) {
    EditSettings a = fullProject().edit;
    EditSettings b = a;
    // Padding, zooms and background lie outside the key, so changing all three at once must leave
    // it equal.
    b.padding = 0.3;
    b.zooms.clear();
    b.background = Background::gradient(5);
    EXPECT_EQ(a.timelineKey(), b.timelineKey());
    // One change for each of the six settings in the key. Each new value differs from the one in
    // fullProject; otherwise the key would rightly stay the same and the check would fail.
    const std::function<void(EditSettings&)> changes[] = {
        [](EditSettings& e) { e.trimStart = 1; },       [](EditSettings& e) { e.trimEnd.reset(); },
        [](EditSettings& e) { e.cuts[0].end = 9; },     [](EditSettings& e) { e.speeds.clear(); },
        [](EditSettings& e) { e.includeAudio = true; }, [](EditSettings& e) { e.showWebcam = true; },
    };
    for (const auto& change : changes) {
        // Starting from a fresh copy makes each change prove itself alone.
        EditSettings c = a;
        change(c);
        EXPECT_NE(a.timelineKey(), c.timelineKey());
    }
}

TEST(ProjectIdentifiers, TextFormAndParsing) {
    const UUID fresh = UUID::random();
    const std::string text = fresh.text();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 follows two groups and their hyphens, 8 + 1 + 4 + 1, and is the first digit of the
    // third group.
    EXPECT_EQ(text[14], '4');  // version 4
    // Index 19 opens the fourth group. Its top two bits are fixed to 10, which leaves the digits
    // 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    for (char c : text) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << text;
    EXPECT_EQ(UUID::parse(text), fresh);
    EXPECT_NE(UUID::random(), fresh);

    // Besides the empty text, these are one digit too few, one too many, an underscore for a
    // hyphen, a letter beyond F, braces and a shifted hyphen. The last four are all 36 characters
    // long, so a length check alone would let them pass.
    for (const char* bad : {"", "0F8B5C1E-2D3A-4B5C-8D9E-0A1B2C3D4E5", "0F8B5C1E-2D3A-4B5C-8D9E-0A1B2C3D4E5FF",
                            "0F8B5C1E-2D3A-4B5C-8D9E_0A1B2C3D4E5F", "0F8B5C1E-2D3A-4B5C-8D9E-0A1B2C3D4E5G",
                            "{0F8B5C1E-2D3A-4B5C-8D9E-0A1B2C3D4E}", "0F8B5C1E2-D3A-4B5C-8D9E-0A1B2C3D4E5F"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
}

TEST(ProjectDates, Rfc3339Forms) {
    // An empty expected value means the text must be refused. Offsets are subtracted: 04:00 at
    // -05:30 is 09:30 UTC. Digits past the nanosecond are cut, so ten fraction digits give
    // 123456789 ns. 29 February passes in 2024 but not in 2023, and a missing zone, a bare decimal
    // point, hour 24 or trailing text is refused.
    struct Case {
        const char* text;
        std::optional<Date> expected;
    } cases[] = {
        {"2024-05-01T09:30:00Z", at(1714555800)},
        {"2024-05-01T09:30:00.5Z", at(1714555800) + 500ms},
        {"2024-05-01T09:30:00.1234567891Z", at(1714555800) + 123456789ns},
        {"2024-05-01T10:30:00+01:00", at(1714555800)},
        {"2024-05-01T04:00:00-05:30", at(1714555800)},
        {"1969-12-31T23:59:59Z", at(-1)},
        {"2024-02-29T00:00:00Z", at(1709164800)},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T09:30:00", std::nullopt},
        {"2024-05-01 09:30:00Z", std::nullopt},
        {"2024-05-01T09:30:00.Z", std::nullopt},
        {"2024-05-01T09:30:00Zjunk", std::nullopt},
        {"2024-5-01T09:30:00Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what the clock holds
        {"0001-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDate(c.text), c.expected) << c.text;
    EXPECT_EQ(formatDate(at(1714555800) + 999ms), "2024-05-01T09:30:00Z");
    // One second before the epoch belongs to the previous day, so the split into day and time must
    // round down, not towards zero.
    EXPECT_EQ(formatDate(at(-1)), "1969-12-31T23:59:59Z");
}

TEST(ProjectErrors, DescriptionsAreTheUserSentences) {
    // Reading and writing errors put a fixed sentence before the given detail, tooLong shows its
    // text alone, and the others have a fixed sentence.
    struct Case {
        CVLError error;
        const char* text;
    } cases[] = {
        {CVLError::cannotRead("No video track could be made."),
         "The recording could not be read. No video track could be made."},
        {CVLError::cannotWrite("Disk full."), "The export could not be written. Disk full."},
        {CVLError::tooLong("Recordings longer than an hour cannot be exported."),
         "Recordings longer than an hour cannot be exported."},
        {CVLError::noVideo(), "This file has no video in it."},
        {CVLError::nothingLeft(), "Nothing is left to export: the trim and cuts remove the whole recording."},
        {CVLError::cancelled(), "The export was stopped."},
    };
    for (const auto& c : cases) {
        // The exception text and the description must agree, so it does not matter which one a
        // caller shows.
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.description(), c.text);
    }
    EXPECT_EQ(CVLError::noVideo(), CVLError::noVideo());
    // The detail is the same on both sides, so the kind of error has to take part in the
    // comparison.
    EXPECT_NE(CVLError::cannotRead("a"), CVLError::cannotWrite("a"));
}

}  // namespace
}  // namespace cvl
