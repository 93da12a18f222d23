// Exports never destroy a file: the destination is replaced in one step and only when it is a
// regular file that the export does not read from.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export/ExportFolder.h"
#include "export/ExportJob.h"
#include "model/CVLError.h"
#include "support/ProjectFixture.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

template <class F>
CVLError exportError(F&& call) {
    try {
        call();
    } catch (const CVLError& e) {
        return e;
    }
    ADD_FAILURE() << "no CVLError";
    return CVLError::nothingLeft();
}

// No hidden temporary file is left in the folder.
void expectNoLeftovers(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST(ExportFolderMove, ReplacesARegularFileInOneStepAndLeavesNothingBehind) {
    test::TempFolder dir;
    writeText(dir / "staged.mp4", "new movie");
    writeText(dir / "chosen.mp4", "old movie");
    ExportFolder::moveIntoPlace(dir / "staged.mp4", dir / "chosen.mp4");
    EXPECT_EQ(contentOf(dir / "chosen.mp4"), "new movie");
    EXPECT_FALSE(fs::exists(dir / "staged.mp4"));

    // Onto nothing, and onto itself (the destination is the staging file): both end with the file.
    writeText(dir / "staged.mp4", "another");
    ExportFolder::moveIntoPlace(dir / "staged.mp4", dir / "fresh.mp4");
    EXPECT_EQ(contentOf(dir / "fresh.mp4"), "another");
    ExportFolder::moveIntoPlace(dir / "fresh.mp4", dir / "fresh.mp4");
    EXPECT_EQ(contentOf(dir / "fresh.mp4"), "another");
    expectNoLeftovers(dir.path());
}

TEST(ExportFolderMove, CopiesAcrossFileSystemsThroughATemporaryBesideTheDestination) {
    // /dev/shm is a file system of its own on Linux; without it the case cannot be made here.
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec) || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    test::TempFolder dir;
    const fs::path staged = fs::path("/dev/shm") / ("cvl-staged-" + std::to_string(::getpid()) + ".mp4");
    writeText(staged, std::string(3'000'000, 'm'));
    writeText(dir / "chosen.mp4", "old");
    struct stat a {
    }, b{};
    ::stat(staged.c_str(), &a);
    ::stat(dir.path().c_str(), &b);
    if (a.st_dev == b.st_dev) {
        fs::remove(staged);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    ExportFolder::moveIntoPlace(staged, dir / "chosen.mp4");
    EXPECT_EQ(fs::file_size(dir / "chosen.mp4"), 3'000'000u);
    EXPECT_FALSE(fs::exists(staged));
    expectNoLeftovers(dir.path());
}

TEST(ExportFolderMove, RefusesAnythingButARegularFileAndKeepsIt) {
    test::TempFolder dir;
    fs::create_directory(dir / "folder.mp4");
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    for (const char* name : {"folder.mp4", "pipe.mp4"}) {
        SCOPED_TRACE(name);
        writeText(dir / "staged.mp4", "new movie");
        const CVLError error = exportError([&] { ExportFolder::moveIntoPlace(dir / "staged.mp4", dir / name); });
        EXPECT_EQ(error.kind(), CVLError::Kind::cannotWrite);
        EXPECT_NE(error.detail().find(name), std::string::npos) << error.detail();
        EXPECT_FALSE(fs::exists(dir / "staged.mp4"));  // the staged file goes, as after a failed move
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder.mp4"));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.mp4"));
}

TEST(ExportDestination, TheExportsOwnInputsAreRefusedByIdentity) {
    test::TempFolder dir;
    Project project;
    project.meta.videoFile = "screen.mov";
    project.meta.webcamFile = "webcam.mov";
    project.edit.background = Background::image("back.png");
    for (const char* name : {"screen.mov", "webcam.mov", "back.png", "project.json", "other.mp4"})
        writeText(dir / name, name);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "screen.mov", dir / "link.mp4");

    const struct {
        fs::path destination;
        bool refused;
    } cases[] = {
        {dir / "screen.mov", true},   {dir / "sub" / ".." / "webcam.mov", true},  // another spelling of the same file
        {dir / "project.json", true}, {dir / "back.png", true},
        {dir / "link.mp4", true},  // a link to the screen movie
        {dir / "other.mp4", false},   {dir / "new.mp4", false},
        {dir / "sub", true},  // a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        if (c.refused) {
            const CVLError error =
                exportError([&] { ExportJob::checkDestination(project, dir.path(), c.destination); });
            EXPECT_EQ(error.kind(), CVLError::Kind::cannotWrite);
            EXPECT_EQ(error.description().rfind("The export could not be written. “", 0), 0u) << error.description();
        } else {
            EXPECT_NO_THROW(ExportJob::checkDestination(project, dir.path(), c.destination));
        }
    }
    EXPECT_EQ(contentOf(dir / "screen.mov"), "screen.mov");
}

TEST(ExportResult, NoticesSayWhatWasMissingOrDamaged) {
    ExportResult clean{10, 9.8, 0, 0};
    EXPECT_FALSE(clean.shortfall());
    EXPECT_EQ(clean.notice(), "");
    ExportResult cut{10, 5, 0, 0};
    EXPECT_TRUE(cut.shortfall());
    EXPECT_EQ(cut.notice(),
              "The recording's media ends after 5.0 seconds of the 10.0 the project expects, so the export is "
              "incomplete.");
    ExportResult damaged{10, 10, 2, 1};
    EXPECT_EQ(damaged.notice(),
              "The recording is damaged: 3 pieces of picture or sound could not be read and were left out.");
}

// ---------------------------------------------------------------------------------------------
// Hostile surroundings and damaged media, through the command-line driver the panel's code sits
// under: every case ends (no hang), with the status and text it should, and the files around it
// as they should be.

fs::path exportTool() { return fs::read_symlink("/proc/self/exe").parent_path() / "corvella-export"; }

struct ToolRun {
    int status = -1;  // exit status, or -1 when it did not exit normally (a crash, or the alarm)
    std::string errors;
};

// Runs the driver with the given arguments; `fileSizeLimit` (bytes, 0 for none) makes every file
// it writes hit "disk full" (EFBIG) at that size. A run that hangs is ended by an alarm after a
// minute, which shows as a status of -1.
ToolRun runTool(const std::vector<std::string>& args, long fileSizeLimit = 0) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (fileSizeLimit > 0) {
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            const rlimit limit{rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::alarm(60);
        std::vector<char*> argv;
        const std::string tool = exportTool().string();
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ToolRun run;
    FILE* err = ::fdopen(pipeFds[0], "r");
    char line[1024];
    while (std::fgets(line, sizeof line, err) != nullptr) run.errors += line;
    std::fclose(err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The screen movie remade by ffmpeg with extra output options (a header at the front, fragments).
bool remakeScreenMovie(const test::ProjectFolder& folder, const std::string& options) {
    return test::runQuietly(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x200:rate=30:duration=3 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -map 0:v -map 1:a -c:v libx264 -preset "
        "ultrafast -pix_fmt yuv420p -g 15 -c:a aac -b:a 96k -ac 2 " +
        options + " " + test::shellQuote(folder / "screen.mov"));
}

// Keeps the first `fraction` of a file's bytes, as a full disk or a copy cut short leaves it.
void cutFile(const fs::path& file, double fraction) {
    fs::resize_file(file, std::uintmax_t(double(fs::file_size(file)) * fraction));
}

// Overwrites a few bytes inside several sound packets of the movie (found with ffprobe).
bool damageSound(const fs::path& movie) {
    const std::string command =
        "ffprobe -v error -select_streams a -show_entries packet=pos -of csv=p=0 " + test::shellQuote(movie);
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return false;
    std::vector<long> positions;
    char line[64];
    while (std::fgets(line, sizeof line, out) != nullptr) positions.push_back(std::strtol(line, nullptr, 10));
    ::pclose(out);
    if (positions.size() < 40) return false;
    std::fstream file(movie, std::ios::in | std::ios::out | std::ios::binary);
    for (std::size_t i : {10u, 20u, 30u}) {
        file.seekp(positions[i] + 4);
        file.write("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 16);
    }
    return bool(file);
}

struct ToolCase {
    std::string name;
    // Prepares the project folder (a 3 s recording with sound and a webcam) and names the output.
    std::function<bool(test::ProjectFolder&, fs::path& out)> prepare;
    int status;        // the driver's exit status
    std::string says;  // a part of what it prints on stderr ("" for nothing in particular)
    // Checks the files afterwards.
    std::function<void(const test::ProjectFolder&, const fs::path& out)> check;
    long fileSizeLimit = 0;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

const std::string kOld = "an earlier export the user keeps";

bool withEarlierExport(test::ProjectFolder& folder, fs::path& out) {
    out = folder / "out.mp4";
    writeText(out, kOld);
    return true;
}

void earlierExportIntact(const test::ProjectFolder& folder, const fs::path& out) {
    EXPECT_EQ(contentOf(out), kOld);
    expectNoLeftovers(folder.path());
}

void exported(const test::ProjectFolder& folder, const fs::path& out) {
    const auto streams = test::probeMovie(out);
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0].at("codec_type"), "video");
    expectNoLeftovers(folder.path());
}

// Output onto one of the export's inputs: refused, the input untouched.
ToolCase ontoInput(const std::string& name, const std::string& file) {
    return {name,
            [file](test::ProjectFolder& folder, fs::path& out) {
                out = folder / file;
                return true;
            },
            1, "is one of the files the export reads from",
            [file](const test::ProjectFolder& folder, const fs::path&) {
                const std::uintmax_t size = fs::file_size(folder / file);
                EXPECT_GT(size, 0u);
                if (file != "project.json") {
                    EXPECT_FALSE(test::probeMovie(folder / file).empty());
                } else {
                    EXPECT_NE(contentOf(folder / file).find("screen.mov"), std::string::npos);
                }
            }};
}

// A named pipe in place of one of the inputs: nothing waits on it.
ToolCase fifoAs(const std::string& name, const std::string& file, int status, const std::string& says) {
    return {name,
            [file](test::ProjectFolder& folder, fs::path& out) {
                out = folder / "out.mp4";
                fs::remove(folder / file);
                return ::mkfifo((folder / file).c_str(), 0600) == 0;
            },
            status, says,
            [status](const test::ProjectFolder& folder, const fs::path& out) {
                if (status == 0)
                    exported(folder, out);
                else
                    EXPECT_FALSE(fs::exists(out));
            }};
}

std::vector<ToolCase> toolCases() {
    return {
        ontoInput("OntoTheScreenMovie", "screen.mov"),
        ontoInput("OntoTheWebcamMovie", "webcam.mov"),
        ontoInput("OntoTheProjectFile", "project.json"),
        {"OntoAnEmptyFolder",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "folder.mp4";
             return fs::create_directory(out);
         },
         1, "is a folder", [](const test::ProjectFolder&, const fs::path& out) { EXPECT_TRUE(fs::is_directory(out)); }},
        {"OntoADeviceNode",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "null.mp4";
             // The null device's numbers, made in the test's own folder (needs the right to make
             // nodes; a pipe stands in without it).
             if (::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
             return ::mkfifo(out.c_str(), 0600) == 0;
         },
         1, "is not an ordinary file",
         [](const test::ProjectFolder&, const fs::path& out) {
             EXPECT_TRUE(fs::is_character_file(out) || fs::is_fifo(out));
         }},
        {"ExistingFileSurvivesAFullDisk", withEarlierExport, 1, "The file grew larger than this system allows.",
         earlierExportIntact, 200'000},
        fifoAs("FifoAsTheScreenMovie", "screen.mov", 1, "is not an ordinary file"),
        fifoAs("FifoAsTheWebcamMovie", "webcam.mov", 0, "Exported"),
        fifoAs("FifoAsTheProjectFile", "project.json", 1, "has no readable project.json"),
        {"FolderAsTheProjectFile",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             fs::remove(folder / "project.json");
             return fs::create_directory(folder / "project.json");
         },
         1, "has no readable project.json",
         [](const test::ProjectFolder&, const fs::path& out) { EXPECT_FALSE(fs::exists(out)); }},
        {"TextAsTheScreenMovie",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             writeText(folder / "screen.mov", std::string(2000, 'x') + "\nplain text, no movie\n");
             return true;
         },
         1, "it is not a movie this program can read",
         [](const test::ProjectFolder&, const fs::path& out) { EXPECT_FALSE(fs::exists(out)); }},
        // The sentence the application shows, not the media layer's bare detail.
        {"RandomBytesAsTheScreenMovie",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             std::string bytes(64 * 1024, '\0');
             unsigned state = 12345;
             for (char& b : bytes) b = char((state = state * 1103515245u + 12345u) >> 16);
             writeText(folder / "screen.mov", bytes);
             return true;
         },
         1,
         "The recording could not be read. A movie of the recording could not be opened (“screen.mov” could not be "
         "opened: it is not a movie this program can read).\n",
         [](const test::ProjectFolder&, const fs::path& out) { EXPECT_FALSE(fs::exists(out)); }},
        {"PictureAsTheScreenMovie",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             return test::runQuietly(
                 "ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x64 -frames:v 1 -c:v png -f image2 " +
                 test::shellQuote(folder / "screen.mov"));
         },
         1, "This file has no video in it.",
         [](const test::ProjectFolder&, const fs::path& out) { EXPECT_FALSE(fs::exists(out)); }},
        {"RecordingCutShortByAFullDisk",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             // Fragments as the recorder writes them, the last one cut off part-way.
             if (!remakeScreenMovie(folder, "-movflags +delay_moov+default_base_moof -frag_duration 500000"))
                 return false;
             cutFile(folder / "screen.mov", 0.8);
             return true;
         },
         0, "Exported", exported},
        {"SoundWithCorruptedBytes",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             return remakeScreenMovie(folder, "-movflags +faststart") && damageSound(folder / "screen.mov");
         },
         0, "could not be read and", exported},
        {"WebcamCutShort",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             if (!test::runQuietly("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=30:duration=3 -c:v "
                                   "libx264 -preset ultrafast -pix_fmt yuv420p -g 30 -movflags +faststart " +
                                   test::shellQuote(folder / "webcam.mov")))
                 return false;
             cutFile(folder / "webcam.mov", 0.4);
             return true;
         },
         0, "Exported", exported},
        // What left nothing to export is named: the trim and cuts, speed changes too short to
        // play, or a recording too short.
        {"TrimAndCutsLeaveNothing",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             folder.project.edit.trimStart = 1;
             folder.project.edit.trimEnd = 2;
             folder.project.edit.cuts.push_back({UUID::random(), 0.5, 2.5});
             folder.save();
             return true;
         },
         1, "Nothing is left to export: the trim and cuts remove the whole recording.",
         [](const test::ProjectFolder&, const fs::path& out) { EXPECT_FALSE(fs::exists(out)); }},
        {"TinySpeedUpsLeaveNothing",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             for (int i = 0; i < 300; ++i)
                 folder.project.edit.speeds.push_back({UUID::random(), i * 0.01, (i + 1) * 0.01, 4});
             folder.save();
             return true;
         },
         1,
         "Nothing is left to export: the speed changes split the recording into pieces shorter than 1/60 of a "
         "second, and pieces that short are left out.",
         [](const test::ProjectFolder&, const fs::path& out) { EXPECT_FALSE(fs::exists(out)); }},
        {"RecordingShorterThanAPieceLeavesNothing",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             folder.project.meta.duration = 0.01;
             folder.save();
             return true;
         },
         1, "Nothing is left to export: the recording's movie is shorter than 1/60 of a second.",
         [](const test::ProjectFolder&, const fs::path& out) { EXPECT_FALSE(fs::exists(out)); }},
        {"ScreenMovieCutAtHalfReportsTheShortfall",
         [](test::ProjectFolder& folder, fs::path& out) {
             out = folder / "out.mp4";
             if (!remakeScreenMovie(folder, "-movflags +faststart")) return false;
             cutFile(folder / "screen.mov", 0.5);
             return true;
         },
         0, "seconds of the 3.0 the project expects, so the export is incomplete.", exported},
    };
}

class ExportToolCases : public testing::TestWithParam<ToolCase> {};

TEST_P(ExportToolCases, EndAsTheyShould) {
    if (!fs::exists(exportTool())) GTEST_SKIP() << "corvella-export is not built";
    const ToolCase& c = GetParam();
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().size(320, 200).lasting(3).sound({3}).webcam(3)));
    fs::path out;
    ASSERT_TRUE(c.prepare(folder, out));
    const ToolRun run =
        runTool({folder.path().string(), out.string(), "--resolution", "720", "--fps", "10"}, c.fileSizeLimit);
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    c.check(folder, out);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportToolCases, testing::ValuesIn(toolCases()),
                         [](const testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

// Stops at the edges of an export, straight on the job: an earlier file at the destination is
// whole afterwards, and no temporary file is left.
TEST(ExportStops, BeforeTheFirstFrameAndAtTheEndLeaveTheDestinationAsItWas) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().size(320, 200).lasting(2).sound({2})));
    ExportOptions options;
    options.resolution = ExportResolution::p720;
    options.fps = 10;
    const fs::path out = folder / "out.mp4";
    const double lastFrame = 19.0 / 20.0;

    const struct {
        const char* when;
        std::function<void(ExportJob&, double)> onProgress;
        bool stopFirst;
    } cases[] = {
        {"before it starts", nullptr, true},
        {"at the first frame", [](ExportJob& job, double) { job.cancel(); }, false},
        {"at the last frame",
         [&](ExportJob& job, double v) {
             if (v >= lastFrame - 1e-9 && v < 1) job.cancel();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        writeText(out, kOld);
        ExportJob job;
        if (c.stopFirst) job.cancel();
        const CVLError error = exportError([&] {
            job.run(folder.project, folder.path(), options, out, [&](double v) {
                if (c.onProgress) c.onProgress(job, v);
            });
        });
        EXPECT_EQ(error.kind(), CVLError::Kind::cancelled);
        earlierExportIntact(folder, out);
    }

    // A stop that comes once the file is in place changes nothing: the export is done.
    ExportJob job;
    const ExportResult result = job.run(folder.project, folder.path(), options, out, [&](double v) {
        if (v == 1.0) job.cancel();
    });
    EXPECT_FALSE(result.shortfall());
    EXPECT_NE(contentOf(out), kOld);
    expectNoLeftovers(folder.path());
}

// GIFs are made like MP4s: readable as the umask allows, not private to their owner.
TEST(ExportFiles, GifAndMp4FollowTheUmask) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().size(160, 100).lasting(1).sound({})));
    const mode_t old = ::umask(022);
    for (auto format : {ExportOptions::Format::mp4, ExportOptions::Format::gif}) {
        ExportOptions options;
        options.format = format;
        options.resolution = ExportResolution::p720;
        options.gifLongSide = 160;
        const fs::path out = folder / (format == ExportOptions::Format::gif ? "out.gif" : "out.mp4");
        ExportJob job;
        job.run(folder.project, folder.path(), options, out, nullptr);
        struct stat info {};
        ASSERT_EQ(::stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u) << out;
    }
    ::umask(old);
}

}  // namespace
}  // namespace cvl
