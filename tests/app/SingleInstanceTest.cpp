// Who serves a session: the first start, under the session's lock; later starts hand over their
// startup id and end. The real application's starts at the same instant are in AppEndToEndTest.

#include "app/SingleInstance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLockFile>
#include <QTest>

#include <atomic>
#include <thread>

#include "platform/Activation.h"
#include "support/QtWidgetsApp.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::widgetsApp();
        // A runtime folder of this test's own, so no other start (of a test or a person) meets it.
        oldRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QByteArray(runtime_.path().c_str()));
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", oldRuntime_); }

    // A later start, as another process makes it: on a thread of its own, without an event loop.
    SingleInstance::Outcome startElsewhere(const QByteArray& startupId, std::chrono::milliseconds patience = 10s) {
        std::atomic<int> outcome{-1};
        std::thread other([&] {
            SingleInstance later;
            outcome = int(later.start(startupId, [](const QByteArray&) {}, patience));
        });
        // The serving one answers from this thread's event loop meanwhile.
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome >= 0; }, 30000));
        other.join();
        return SingleInstance::Outcome(outcome.load());
    }

    test::TempFolder runtime_{"cvl-runtime"};
    QByteArray oldRuntime_;
};

TEST_F(SingleInstanceTest, TheFirstStartServesAndLaterOnesHandOverTheirStartupIds) {
    std::vector<QByteArray> reopened;
    SingleInstance first;
    ASSERT_EQ(first.start("first_TIME10", [&](const QByteArray& id) { reopened.push_back(id); }),
              SingleInstance::Outcome::serving);
    EXPECT_TRUE(QFile::exists(SingleInstance::lockPath()));

    EXPECT_EQ(startElsewhere("launcher-4711-host-corvella-1_TIME123456"), SingleInstance::Outcome::handedOver);
    EXPECT_EQ(startElsewhere(""), SingleInstance::Outcome::handedOver);
    EXPECT_EQ(startElsewhere("with\nline break_TIME7"), SingleInstance::Outcome::handedOver);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reopened.size() == 3; }, 5000));
    EXPECT_EQ(reopened, (std::vector<QByteArray>{"launcher-4711-host-corvella-1_TIME123456", "", ""}));
}

// A start that finds the lock held by a start that never listens waits for it, and gives up only
// after its patience: it never serves beside it.
TEST_F(SingleInstanceTest, AStartWaitsForTheLockHolderInsteadOfServingBesideIt) {
    QLockFile held(SingleInstance::lockPath());
    held.setStaleLockTime(0);
    ASSERT_TRUE(held.tryLock(0));
    EXPECT_EQ(startElsewhere("", 600ms), SingleInstance::Outcome::unanswered);
}

// An application that ended without tidying up (killed) leaves its lock file and its socket; the
// next start takes both over and serves.
TEST_F(SingleInstanceTest, TheLockAndSocketOfAnEndedApplicationAreTakenOver) {
    const QByteArray socketPath = QFile::encodeName(SingleInstance::socketPath());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QLockFile lock(SingleInstance::lockPath());
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0)) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) ::_exit(2);
        ::_exit(0);  // as a crash: neither the lock nor the socket is removed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFile::exists(SingleInstance::lockPath()));
    ASSERT_TRUE(QFile::exists(QFile::decodeName(socketPath)));

    bool reopened = false;
    SingleInstance next;
    ASSERT_EQ(next.start("", [&](const QByteArray&) { reopened = true; }, 5s), SingleInstance::Outcome::serving);
    EXPECT_EQ(startElsewhere(""), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened; }, 5000));
}

// The X server time of the user's action is the number after the id's last "_TIME".
TEST(LaunchTime, IsTheNumberAfterTheLastTimeMark) {
    EXPECT_EQ(launchTime("launcher-4711-host-corvella-1_TIME123456"), 123456u);
    EXPECT_EQ(launchTime("a_TIME1_TIME42"), 42u);
    EXPECT_EQ(launchTime("corvella-started-by-hand"), 0u);
    EXPECT_EQ(launchTime("broken_TIME"), 0u);
    EXPECT_EQ(launchTime("broken_TIMEx"), 0u);
    EXPECT_EQ(launchTime(""), 0u);
}

}  // namespace
}  // namespace cvl
