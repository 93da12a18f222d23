// corvella-probe answers with one valid JSON object on every path: a movie, a file that is no
// movie, a pipe (which must not block it), a folder, and a name whose bytes are not UTF-8.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <simdjson.h>

#include "MediaTestSupport.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

fs::path probeTool() { return fs::read_symlink("/proc/self/exe").parent_path() / "corvella-probe"; }

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

std::string readAllFrom(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(fd);
    return text;
}

ProbeRun probe(const fs::path& file) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        ::alarm(30);  // a probe that blocks shows as a failed run
        const std::string tool = probeTool().string();
        ::execl(tool.c_str(), tool.c_str(), file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProbeRun run;
    run.out = readAllFrom(out[0]);  // small outputs: the pipes never fill while the other is read
    run.err = readAllFrom(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ProbeTool, AnswersWithOneJsonObjectWhateverTheFile) {
    if (!fs::exists(probeTool())) GTEST_SKIP() << "corvella-probe is not built";
    test::TempFolder dir;
    const fs::path movie = dir / "clip.mov";
    ASSERT_TRUE(test::ffmpeg("-f lavfi -i testsrc=size=64x36:rate=10 -t 1 -c:v libx264 " + test::q(movie)));
    std::ofstream(dir / "notes.mov") << "plain text, no movie";
    ASSERT_EQ(::mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.mov");
    const fs::path oddName = dir / "caf\xE9\xFF.mov";  // Latin-1 bytes, not UTF-8
    fs::copy_file(movie, oddName);

    const struct {
        fs::path file;
        int status;
        const char* key;  // the object's member that must be there
    } cases[] = {
        {movie, 0, "tracks"},           {dir / "notes.mov", 1, "error"},
        {dir / "pipe.mov", 1, "error"}, {dir / "folder.mov", 1, "error"},
        {oddName, 0, "file"},           {dir / "caf\xE9\xFF-missing.mov", 1, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ProbeRun run = probe(c.file);
        ASSERT_EQ(run.status, c.status) << run.err;
        const std::string& text = c.status == 0 ? run.out : run.err;
        EXPECT_TRUE((c.status == 0 ? run.err : run.out).empty());
        simdjson::dom::parser parser;
        simdjson::dom::object parsed;
        ASSERT_EQ(parser.parse(text).get(parsed), simdjson::SUCCESS) << text;
        EXPECT_EQ(parsed[c.key].error(), simdjson::SUCCESS) << text;
    }
}

}  // namespace
}  // namespace cvl
