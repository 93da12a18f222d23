// The recording driver as a user runs it: --list, its usage text, a stop by SIGTERM, and an output
// that holds nothing but its JSON report.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <simdjson.h>

#include "support/Ffprobe.h"
#include "support/PrivateXServer.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// The tool is looked up beside the running test binary, so the working directory does not matter.
// When it is not there, the tests skip instead of failing.
fs::path tool() { return fs::read_symlink("/proc/self/exe").parent_path() / "corvella-record"; }

// Standard output and error of a command, and its exit status.
struct Ran {
    std::string out;
    // The raw wait status from pclose, not an exit code: on Linux an exit with 2 arrives as 512,
    // so compare it with 0 or unpack it with WEXITSTATUS. It stays -1 when popen fails.
    int status = -1;
};
Ran runTool(const std::string& args) {
    Ran r;
    // The arguments reach the shell unquoted, so one string can hold several. Standard error
    // shares the pipe, so a stray warning would also break the JSON parse of --list.
    if (FILE* p = ::popen((test::shellQuote(tool()) + " " + args + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        r.status = ::pclose(p);
    }
    return r;
}

using RecordTool = test::OwnXDisplay;

TEST_F(RecordTool, ListsWhatCanBeRecordedAsJson) {
    if (!fs::exists(tool())) GTEST_SKIP() << "corvella-record is not built";
    const Ran r = runTool("--list");
    ASSERT_EQ(r.status, 0) << r.out;
    // The parser owns the memory that the parsed objects and arrays point into, so it has to
    // outlive them.
    simdjson::dom::parser parser;
    simdjson::dom::object j;
    ASSERT_EQ(parser.parse(r.out).get(j), simdjson::SUCCESS) << r.out;
    simdjson::dom::array displays;
    ASSERT_EQ(j["displays"].get(displays), simdjson::SUCCESS);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_TRUE(bool(displays.at(0)["primary"]));
    EXPECT_GT(std::int64_t(displays.at(0)["id"]), 0);
    std::vector<double> frame;
    for (auto v : simdjson::dom::array(displays.at(0)["frame"])) frame.push_back(double(v));
    EXPECT_EQ(frame, (std::vector<double>{0, 0, 1920, 1080}));
    EXPECT_TRUE(j["windows"].is_array());
}

TEST_F(RecordTool, UsageStatesTheDefaultsAndHowToStop) {
    if (!fs::exists(tool())) GTEST_SKIP() << "corvella-record is not built";
    const Ran r = runTool("--no-such-option");
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    for (const char* part : {"unknown option --no-such-option", "--list", "default: the primary display",
                             "default: 3", "Ctrl-C or SIGTERM"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in:\n" << r.out;
}

// SIGTERM ends the recording early and still finishes the movie; the output is the report alone
// (the encoders' statistics are not printed).
TEST_F(RecordTool, SigtermStopsCleanlyAndTheOutputIsTheReportAlone) {
    if (!fs::exists(tool())) GTEST_SKIP() << "corvella-record is not built";
    test::TempFolder dir;
    const fs::path movie = dir / "screen.mov";
    const fs::path output = dir / "output.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        // Both streams go into one file, so anything printed beside the report makes the parse
        // below fail. The child leaves by _exit, which keeps it from flushing buffers or running
        // exit handlers copied from the test process.
        FILE* out = std::freopen(output.c_str(), "w", stdout);
        if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(126);
        execl(tool().c_str(), "corvella-record", "--out", movie.c_str(), "--area", "0,0,320,240", "--seconds", "30",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Waits up to 10 s for the movie file, then 0.7 s more so that there is something to keep. A
    // SIGTERM sent before the tool handles it would simply kill it.
    for (int i = 0; i < 1000 && !fs::exists(movie); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // False when the signal itself ended the process, so the tool has to catch SIGTERM and return
    // normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string text;
    if (FILE* f = std::fopen(output.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    simdjson::dom::parser parser;
    simdjson::dom::object report;
    ASSERT_EQ(parser.parse(text).get(report), simdjson::SUCCESS) << text;  // one JSON document and nothing else
    EXPECT_TRUE(bool(report["completed"]));
    const auto streams = test::probeMovie(movie);
    ASSERT_FALSE(streams.empty());
    // Far below the 30 s asked for, which shows that the signal ended the recording and not
    // --seconds.
    EXPECT_LT(std::stod(streams[0].at("format.duration")), 5.0);
}

}  // namespace
}  // namespace cvl
