/*
 * Runs camera sessions on generated pictures and checks what they deliver, how they end and which
 * sources they refuse. A session calls its handlers on a thread of its own, and Delivery records
 * those calls under a mutex so that the test thread can wait for them and compare. The input and
 * the handlers are set before startRunning(), and a failed start is read from isRunning() and
 * lastError().
 */
#include "platform/Camera.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/HostClock.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

// What a running session handed over.
struct Delivery {
    std::mutex m;
    std::condition_variable cv;
    bool wanted = false;
    std::vector<CameraFormat> formats;
    std::vector<std::pair<std::shared_ptr<const PixelBuffer>, double>> pictures;
    int ends = 0;
    std::optional<MediaError> error;
    std::thread::id thread;

    // The callbacks keep a pointer to this Delivery, so it must outlive the session that calls
    // them; declaring it before the session gives that order. The first callback's answer decides
    // whether a picture is converted and handed over.
    CameraFrames frames() {
        return {[this](const CameraFormat& f) {
                    std::lock_guard l(m);
                    formats.push_back(f);
                    thread = std::this_thread::get_id();
                    return wanted;
                },
                [this](std::shared_ptr<const PixelBuffer> image, double hostTime) {
                    std::lock_guard l(m);
                    pictures.emplace_back(std::move(image), hostTime);
                    cv.notify_all();
                },
                [this](const std::optional<MediaError>& e) {
                    std::lock_guard l(m);
                    ++ends;
                    error = e;
                    cv.notify_all();
                }};
    }
    // The predicate runs with m held, so it may read the fields but must not lock m itself. After
    // a timeout the result is whatever the predicate says then.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock l(m);
        return cv.wait_for(l, timeout, done);
    }
};

TEST(CameraSession, HandsOverTheWantedPicturesOnItsThreadAndItsEnd) {
    Delivery d;
    CameraSession session;
    session.addInput(std::make_shared<CameraDeviceInput>(CameraSource::testPattern(320, 240, 30)));
    session.setFrameHandler(d.frames());
    const double before = hostNow();
    session.startRunning();
    ASSERT_TRUE(session.isRunning()) << (session.lastError() ? session.lastError()->what() : "");

    // Unwanted pictures are read but neither converted nor handed over.
    ASSERT_TRUE(d.waitFor([&] { return d.formats.size() >= 5; }));
    {
        // This lock must end with the block, because waitFor() below takes the same mutex and a
        // thread cannot lock it twice.
        std::lock_guard l(d.m);
        EXPECT_TRUE(d.pictures.empty());
        EXPECT_NE(d.thread, std::this_thread::get_id());
        EXPECT_EQ(d.formats.back().width, 320);
        EXPECT_EQ(d.formats.back().height, 240);
        EXPECT_EQ(d.formats.back().fps, 30);
        d.wanted = true;
    }
    ASSERT_TRUE(d.waitFor([&] { return d.pictures.size() >= 6; }));
    // Called without holding m, since the end callback takes it. The end is checked with no
    // further wait, so it must have been delivered by the time this returns.
    session.stopRunning();
    EXPECT_FALSE(session.isRunning());

    std::lock_guard l(d.m);
    EXPECT_EQ(d.ends, 1);
    EXPECT_FALSE(d.error.has_value());
    double last = before;
    for (const auto& [image, hostTime] : d.pictures) {
        EXPECT_EQ(image->width(), 320);
        EXPECT_EQ(image->height(), 240);
        EXPECT_EQ(image->format(), PixelFormat::bgra);
        EXPECT_GT(hostTime, last);  // paced like a camera: each picture read after the one before
        last = hostTime;
    }
    EXPECT_LE(last, hostNow());
}

TEST(CameraSession, TakesOneInput) {
    CameraSession session;
    auto input = std::make_shared<CameraDeviceInput>(CameraSource::testPattern());
    EXPECT_TRUE(session.canAddInput(*input));
    session.addInput(input);
    // Asking with canAddInput() does not take the single place; the addInput() above did.
    EXPECT_FALSE(session.canAddInput(CameraDeviceInput(CameraSource::testPattern())));
    EXPECT_THROW(session.addInput(std::make_shared<CameraDeviceInput>(CameraSource::testPattern())), MediaError);
}

TEST(CameraDeviceInputTest, UnusableSourcesAreRefused) {
    EXPECT_THROW(CameraDeviceInput(CameraSource{"no-such-format", "x", "Nothing", false}), MediaError);
    EXPECT_THROW(CameraDeviceInput(CameraSource{"v4l2", "/dev/video-none", "Missing", false}), MediaError);
    EXPECT_NO_THROW(CameraDeviceInput(CameraSource::testPattern()));
}

TEST(CameraSessionStart, ASessionWhoseSourceFailsDoesNotRun) {
    CameraSession session;
    session.startRunning();  // no input at all
    EXPECT_FALSE(session.isRunning());
    EXPECT_TRUE(session.lastError().has_value());

    CameraSession broken;
    // Making this input succeeds although the filter does not exist. The failure comes up in
    // startRunning(), which records it in lastError() instead of throwing.
    broken.addInput(std::make_shared<CameraDeviceInput>(CameraSource{"lavfi", "nosuchfilter=1", "Broken", true}));
    broken.startRunning();
    EXPECT_FALSE(broken.isRunning());
    ASSERT_TRUE(broken.lastError().has_value());
}

}  // namespace
}  // namespace cvl
