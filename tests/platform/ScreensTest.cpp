/*
 * Checks what getShareableContent reports about displays and windows, how capture rectangles are
 * clipped, and how a compositing manager is detected. The window tests create real X windows,
 * change them over a separate xcb connection and then take a fresh listing, so each change must
 * have reached the server before the next query. One shared routine runs the same listing checks
 * with and without a window manager.
 */
#include "platform/Screens.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>

#include "base/MediaError.h"
#include "support/PrivateXServer.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

using Screens = test::OwnXDisplay;

// The result points into the listing's own vector, so the listing must outlive it; an id that
// isn't listed gives nullptr.
const CapturableWindow* find(const ShareableContent& c, std::uint32_t id) {
    auto it =
        std::find_if(c.windows.begin(), c.windows.end(), [&](const CapturableWindow& w) { return w.windowID == id; });
    return it == c.windows.end() ? nullptr : &*it;
}

TEST(ScreenRect, Intersection) {
    const ScreenRect display{0, 0, 1920, 1080};
    // The right edge 1850 + 100 = 1950 passes 1920, so 1920 - 1850 = 70 columns remain.
    EXPECT_EQ((ScreenRect{1850, 100, 70, 100}), (ScreenRect{1850, 100, 100, 100}.intersected(display)));
    EXPECT_TRUE((ScreenRect{2000, 0, 10, 10}).intersected(display).isEmpty());
    // From -5 to 5 on both axes, a 5 x 5 corner still lies on the display.
    EXPECT_FALSE((ScreenRect{-5, -5, 10, 10}).intersected(display).isEmpty());
}

TEST_F(Screens, ListsTheXvfbDisplay) {
    const auto content = getShareableContent(true, true);
    ASSERT_FALSE(content.displays.empty());
    const auto& d = content.displays.front();
    EXPECT_NE(d.displayID, 0u);
    EXPECT_TRUE(d.primary);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    EXPECT_EQ(d.frame, (ScreenRect{0, 0, 1920, 1080}));
    EXPECT_DOUBLE_EQ(d.pointPixelScale, 1.0);
}

// The same listing rules with and without a window manager: the window is found with its title,
// owner, process and frame; an unmapped one is left out of an on-screen listing.
void checkWindowListing(bool withWindowManager) {
    test::XTestWindow win(200, 150, 640, 360, "Listing probe ü", "ListingProbe");
    test::XTestWindow hidden(10, 10, 200, 100, "Hidden probe", "ListingProbe");
    const auto before = getShareableContent(true, false);
    EXPECT_EQ(before.windowManagerRunning, withWindowManager);
    // Seen while still mapped, so its absence from the later listing comes from the unmapping.
    ASSERT_NE(find(before, hidden.id()), nullptr);

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_unmap_window(c, hidden.id());
    // The server handles one connection's requests in order, so this reply means the unmap has
    // been processed before the disconnect.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    usleep(200'000);

    const auto content = getShareableContent(true, true);
    const CapturableWindow* w = find(content, win.id());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Listing probe ü");
    ASSERT_TRUE(w->owningApplication.has_value());
    EXPECT_EQ(w->owningApplication->applicationName, "ListingProbe");
    EXPECT_EQ(w->owningApplication->bundleIdentifier, "ListingProbe");
    EXPECT_EQ(w->owningApplication->processID, getpid());
    EXPECT_TRUE(w->isOnScreen);
    EXPECT_EQ(w->windowLayer, 0);
    // A window manager adds its decorations around the client area.
    EXPECT_GE(w->frame.width, 640);
    EXPECT_GE(w->frame.height, 360);
    // Leaves 60 pixels each way for decorations: 640 + 60 and 360 + 60.
    EXPECT_LE(w->frame.width, 700);
    EXPECT_LE(w->frame.height, 420);
    EXPECT_EQ(find(content, hidden.id()), nullptr);
}

TEST_F(Screens, ListsWindowsWithoutWindowManager) { checkWindowListing(false); }

TEST_F(Screens, ListsWindowsUnderWindowManager) {
    // Started before the probe windows exist and kept in scope until the checks end.
    test::WindowManager wm;
    if (!wm.running()) GTEST_SKIP() << "openbox did not start";
    checkWindowListing(true);
}

TEST(ScreensErrors, BadDisplayIsAReadableError) {
    try {
        getShareableContent(true, true, ":9999");
        FAIL() << "expected an error";
    } catch (const MediaError& e) {
        // The message must name the display that was asked for.
        EXPECT_NE(std::string(e.what()).find(":9999"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace cvl

namespace cvl {
namespace {

// A compositing manager announces itself by owning the selection _NET_WM_CM_S<screen>.
TEST_F(Screens, CompositingManagerIsSeenByItsSelection) {
    EXPECT_FALSE(compositingManagerRuns());
    xcb_connection_t* c = test::connectX();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const char name[] = "_NET_WM_CM_S0";
    // The length leaves out the terminating zero, which is not part of an atom's name.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
    free(atom);
    xcb_flush(c);
    // compositingManagerRuns is not handed this connection, so the server must have recorded the
    // owner before it is asked.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip
    EXPECT_TRUE(compositingManagerRuns());
    // Closing the connection destroys the owner window, and the server then clears the selection.
    xcb_disconnect(c);
    EXPECT_FALSE(compositingManagerRuns()) << "the selection goes with its owner";
    EXPECT_FALSE(compositingManagerRuns(":987")) << "no display, no compositing";
}

}  // namespace
}  // namespace cvl
