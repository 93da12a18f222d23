/*
 * Builds plans from small hand-made projects and checks what each plan keeps, drops, reorders or
 * loads: smoothing stiffness, pointer and camera paths, zooms, clicks and the background picture.
 * The tests go through makePlan, except the stiffness table, which calls its function directly.
 * The project is filled in before makePlan is called, so a test that changes it afterwards builds
 * another plan. Picture tests write their files into a TempFolder and pass that folder along; the
 * upright test also needs ffmpeg on the machine and is skipped without it.
 */
#include "render/RenderPlan.h"

#include "model/Timeline.h"
#include "render/RenderPlanFixture.h"
#include "support/FrameNumberMedia.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

namespace cvl::test {

// A duration of zero, below zero or not a number fails the comparison and becomes 60 s, so tests
// that set no duration still get a usable timeline. The timeline is built from the same edit the
// plan receives, which keeps the two in agreement.
std::shared_ptr<const RenderPlan> makePlan(const Project& project, double width, double height, TrackID screen,
                                           std::optional<TrackID> webcam, const std::filesystem::path& folder) {
    const double duration = project.meta.duration > 0 ? project.meta.duration : 60;
    return RenderPlan::make(project, folder, {width, height}, Timeline(duration, project.edit), screen, webcam);
}

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The expected values follow 900 * (40/900)^smoothing: 0.02 gives 845.67 and 0.6 gives 138.97.
// Below 0.02, and for a value that is not a number, the expected stiffness is 0; from 1 upwards it
// stays at 40, even for infinity.
TEST(CursorStiffness, FallsGeometricallyFrom900To40) {
    struct Case {
        double smoothing;
        double stiffness;
    };
    for (const Case c : {Case{0, 0}, Case{0.01, 0}, Case{-1, 0}, Case{nan, 0}, Case{0.02, 845.67}, Case{0.6, 138.97},
                         Case{1, 40}, Case{5, 40}, Case{INFINITY, 40}}) {
        SCOPED_TRACE(c.smoothing);
        EXPECT_NEAR(cursorStiffness(c.smoothing), c.stiffness, 0.01);
    }
}

TEST(RenderPlan, KeepsTheProjectAndTheGivenIdentifiers) {
    Project p;
    p.meta.width = 2880;
    p.edit.padding = 0.11;
    const auto plan = makePlan(p, 1920, 1080, 7, 9);
    EXPECT_EQ(plan->outputSize(), (Layout::Size{1920, 1080}));
    EXPECT_EQ(plan->edit(), p.edit);
    EXPECT_EQ(plan->meta(), p.meta);
    EXPECT_EQ(plan->screenTrackID(), 7);
    EXPECT_EQ(plan->webcamTrackID(), std::optional<TrackID>(9));
    // The project sets no duration, so this is makePlan's fallback.
    EXPECT_EQ(plan->timeline().sourceDuration(), 60);
    EXPECT_FALSE(makePlan(p, 1920, 1080, 7)->webcamTrackID());
}

TEST(RenderPlan, PointerAndCameraPathsNeedAUsableSample) {
    Project p;
    // Each sample has one unusable field: its time, its x or its y. With none left, neither path
    // may exist.
    p.meta.cursor = {{nan, 0.2, 0.2}, {1, nan, 0.3}, {2, 0.1, INFINITY}};
    auto plan = makePlan(p, 640, 360);
    EXPECT_FALSE(plan->cursor());
    EXPECT_FALSE(plan->zoom().camera());

    // With smoothing below 0.02 the drawn pointer follows the samples exactly, while the camera
    // (stiffness 10) lags behind a jump.
    p.meta.cursor = {{0, 0.1, 0.1}, {1, 0.1, 0.1}, {1.001, 0.9, 0.9}, {3, 0.9, 0.9}};
    p.edit.cursorSmoothing = 0.01;
    plan = makePlan(p, 640, 360);
    ASSERT_TRUE(plan->cursor());
    ASSERT_TRUE(plan->zoom().camera());
    EXPECT_NEAR(plan->cursor()->position(1.5)->x, 0.9, 1e-9);
    // The jump runs from 0.1 to 0.9, so 0.5 is halfway; 0.1 s later the camera must not have got
    // that far.
    EXPECT_LT(plan->zoom().camera()->position(1.1)->x, 0.5);
}

TEST(RenderPlan, ZoomTrackTakesAutomaticAndManualZoomsInOrder) {
    Project p;
    ZoomSegment later{UUID::random(), 5, 7, 3, {0.5, 0.5}, false, false};
    ZoomSegment earlier{UUID::random(), 1, 3, 2, {0.5, 0.5}, false, true};
    // Starts and ends at 4, so it has no length and must be dropped, leaving two segments. It also
    // sits between the other two in the list, which is given out of order.
    ZoomSegment invalid{UUID::random(), 4, 4, 2, {0.5, 0.5}, false, true};
    p.edit.zooms = {later, invalid, earlier};
    const auto plan = makePlan(p, 640, 360);
    ASSERT_EQ(plan->zoom().segments().size(), 2u);
    EXPECT_EQ(plan->zoom().segments()[0], earlier);
    // 6 is the middle of the later segment (5 to 7), where its full scale of 3 is expected.
    EXPECT_DOUBLE_EQ(plan->zoom().state(6).scale, 3);
}

TEST(RenderPlan, ClicksAreStablySortedByTime) {
    Project p;
    const ClickEvent a{UUID::random(), 3, 0.1, 0.1, false};
    const ClickEvent b{UUID::random(), 1, 0.2, 0.2, false};
    const ClickEvent c{UUID::random(), 3, 0.3, 0.3, true};
    const ClickEvent d{UUID::random(), 0.5, 0.4, 0.4, false};
    // A plain less-than finds this time equivalent to all the others, although 1 and 3 differ.
    // That breaks the strict weak ordering a sort relies on, so such times need a place of their
    // own.
    const ClickEvent e{UUID::random(), nan, 0.5, 0.5, false};
    p.meta.clicks = {a, e, b, c, d};
    const auto plan = makePlan(p, 640, 360);
    std::vector<UUID> order;
    for (const ClickEvent& click : plan->clicks()) order.push_back(click.id);
    // a and c share time 3 and must keep their recorded order, a before c.
    EXPECT_EQ(order, (std::vector<UUID>{d.id, b.id, a.id, c.id, e.id}));  // a time that is not a number last
}

TEST(RenderPlan, BackgroundPictureIsLookedUpByItsLastPathComponent) {
    TempFolder folder;
    writePicture(folder / "backdrop.ppm", 40, 20, [](int) { return opaque(255, 0, 0); });
    Project p;
    p.edit.background = Background::image("some/where/else/backdrop.ppm");
    auto plan = makePlan(p, 640, 360, 1, std::nullopt, folder.path());
    ASSERT_TRUE(plan->backgroundImage());
    EXPECT_EQ(plan->backgroundImage()->width(), 40);
    EXPECT_EQ(plan->backgroundImage()->height(), 20);

    p.edit.background = Background::image("missing.png");
    EXPECT_FALSE(makePlan(p, 640, 360, 1, std::nullopt, folder.path())->backgroundImage());

    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // plan is made.
    std::ofstream(folder / "broken.png") << "not a picture";
    p.edit.background = Background::image("broken.png");
    EXPECT_FALSE(makePlan(p, 640, 360, 1, std::nullopt, folder.path())->backgroundImage());

    p.edit.background = Background::gradient(3);
    EXPECT_FALSE(makePlan(p, 640, 360, 1, std::nullopt, folder.path())->backgroundImage());
}

// Inserts an Exif block with the orientation tag right after the JPEG's start marker.
bool tagOrientation(const std::filesystem::path& jpeg, std::uint16_t orientation) {
    std::ifstream in(jpeg, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // FF D8 is the JPEG start marker; anything else is left untouched.
    if (bytes.size() < 4 || std::uint8_t(bytes[0]) != 0xFF || std::uint8_t(bytes[1]) != 0xD8) return false;
    const std::vector<std::uint8_t> tiff = {'I',
                                            'I',
                                            42,
                                            0,
                                            8,
                                            0,
                                            0,
                                            0,  // header, IFD at 8
                                            1,
                                            0,  // one entry
                                            0x12,
                                            0x01,
                                            3,
                                            0,
                                            1,
                                            0,
                                            0,
                                            0,  // Orientation, SHORT, 1
                                            std::uint8_t(orientation),
                                            0,
                                            0,
                                            0,  // value
                                            0,
                                            0,
                                            0,
                                            0};  // no next IFD
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // A JPEG segment's length counts its own two bytes but not the two of the marker: 10 + 26
    // bytes in all give 34. It is stored high byte first, unlike the little-endian TIFF block
    // inside.
    const std::size_t length = app1.size() - 2;
    app1[2] = std::uint8_t(length >> 8);
    app1[3] = std::uint8_t(length & 255);
    bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());
    std::ofstream(jpeg, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return true;
}

TEST(RenderPlan, BackgroundPictureComesOutUpright) {
    TempFolder folder;
    // Stored 64 x 32: red left, blue right. With orientation 6 it is seen turned a quarter clockwise:
    // 32 x 64, red on top.
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i color=red:s=32x32 -f lavfi -i color=blue:s=32x32 "
        "-filter_complex hstack -frames:v 1 -q:v 2 '" +
        (folder / "photo.jpg").string() + "'";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "ffmpeg could not make the picture";
    ASSERT_TRUE(tagOrientation(folder / "photo.jpg", 6));
    Project p;
    p.edit.background = Background::image("photo.jpg");
    const auto plan = makePlan(p, 640, 360, 1, std::nullopt, folder.path());
    ASSERT_TRUE(plan->backgroundImage());
    const PixelBuffer& picture = *plan->backgroundImage();
    ASSERT_EQ(picture.width(), 32);
    ASSERT_EQ(picture.height(), 64);
    // Both sample points lie well away from the colour edge at row 32, and the limits are loose,
    // because JPEG compression shifts colours and smears edges.
    EXPECT_GT(red(picture.at(16, 8)), 200);
    EXPECT_LT(blue(picture.at(16, 8)), 60);
    EXPECT_GT(blue(picture.at(16, 56)), 200);
    EXPECT_LT(red(picture.at(16, 56)), 60);
}

}  // namespace
}  // namespace cvl::test
