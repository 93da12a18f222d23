#include "store/AtomicFile.h"

#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FileText.h"

namespace cvl {
namespace {

using test::hiddenEntries;
using test::readText;
using test::TempFolder;
using test::writeText;

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
    TempFolder dir;
    const auto target = dir.path() / "project.json";
    writeText(target, std::string(10000, 'o'));
    writeFileAtomically(target, std::string_view("{\"short\":1}"));
    EXPECT_EQ(readText(target), "{\"short\":1}");
    EXPECT_EQ(readWholeFile(target), "{\"short\":1}");
    EXPECT_EQ(hiddenEntries(dir.path()), 0);

    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(AtomicFile, FailuresNameTheFileAndKeepTheOldContent) {
    TempFolder dir;
    // Missing folder: nothing is made.
    try {
        writeFileAtomically(dir.path() / "missing" / "project.json", std::string_view("x"));
        FAIL() << "wrote into a missing folder";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing/project.json"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

    // Target is a folder: the rename fails, the folder and its content stay, the temporary goes.
    const auto target = dir.path() / "project.json";
    std::filesystem::create_directory(target);
    writeText(target / "inside", "kept");
    EXPECT_THROW(writeFileAtomically(target, std::string_view("new")), std::system_error);
    EXPECT_EQ(readText(target / "inside"), "kept");
    EXPECT_EQ(hiddenEntries(dir.path()), 0);
}

TEST(AtomicFile, ReadRefusesWhatIsNotARegularFile) {
    TempFolder dir;
    EXPECT_THROW(readWholeFile(dir.path() / "absent"), std::system_error);
    EXPECT_THROW(readWholeFile(dir.path()), std::system_error);
    // A pipe under the name must not block the reader.
    const auto fifo = dir.path() / "project.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(readWholeFile(fifo), std::system_error);
    writeText(dir.path() / "empty", "");
    EXPECT_EQ(readWholeFile(dir.path() / "empty"), "");
}

// A writer killed in the middle of a large write must leave the previous file whole: the target
// is only ever the old or the new content, never a truncated mix.
TEST(AtomicFile, KilledWriterNeverLeavesAHalfWrittenFile) {
    TempFolder dir;
    const auto target = dir.path() / "project.json";
    const std::string before(4096, 'a');
    writeText(target, before);
    constexpr std::size_t kBig = 64u << 20;

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string after(kBig, 'b');
        try {
            writeFileAtomically(target, std::string_view(after));
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    // Kill it as soon as it has started writing: a temporary file shows up, or the target itself
    // changes (what a writer that is not atomic would do).
    const auto started = [&] {
        std::error_code ec;
        return hiddenEntries(dir.path()) > 0 || std::filesystem::file_size(target, ec) != before.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    const std::string now = readWholeFile(target);
    if (now.size() != before.size()) {
        EXPECT_EQ(now.size(), kBig);
        EXPECT_EQ(now.find_first_not_of('b'), std::string::npos);
    } else {
        EXPECT_EQ(now, before);
    }
}

}  // namespace
}  // namespace cvl
