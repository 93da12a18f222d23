/*
 * Checks where exports are kept and how they are named, together with the size text and the option
 * defaults shown beside them. Tests that touch the disk first create a CacheHome, which redirects
 * XDG_CACHE_HOME, and only then ask ExportFolder for its path; in the other order they would work
 * in the user's real cache. Several delete the redirected root half-way to prove that the folder
 * comes back. The naming and option tests need no disk at all.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "export/ExportFolder.h"
#include "export/ExportOptions.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// Points XDG_CACHE_HOME at a private folder for one test and puts the old value back.
class CacheHome {
public:
    CacheHome() {
        // The value is copied at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
        // The process id keeps parallel test programs apart, and the object's address keeps guards
        // living at the same time apart.
        root_ = fs::temp_directory_path() / ("cvl-cache-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(root_);
        setenv("XDG_CACHE_HOME", root_.c_str(), 1);
    }
    ~CacheHome() {
        if (old_)
            setenv("XDG_CACHE_HOME", old_->c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        // The overload with an error code does not throw for a failed removal; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    // Empty means the variable was not set, which the destructor restores with unsetenv; a
    // variable set to an empty string is kept as such.
    std::optional<std::string> old_;
};

TEST(ExportFolder, LivesUnderTheCacheHomeAndIsCreatedOnEveryAccess) {
    CacheHome home;
    const fs::path path = ExportFolder::path();
    EXPECT_EQ(path, home.root() / "Corvella" / "Exports");
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove_all(home.root());
    EXPECT_TRUE(fs::is_directory(ExportFolder::path()));
}

TEST(ExportFolder, TidyRemovesFilesAndFoldersAndIgnoresAMissingFolder) {
    CacheHome home;
    const fs::path path = ExportFolder::path();
    // The unnamed stream closes at the end of the statement, so the byte is on disk before tidy
    // runs.
    std::ofstream(path / "a.mp4") << "x";
    fs::create_directories(path / "sub" / "deeper");
    std::ofstream(path / "sub" / "deeper" / "b.gif") << "y";
    ExportFolder::tidy();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));

    fs::remove_all(home.root());
    ExportFolder::tidy();  // nothing to do, nothing reported
    EXPECT_TRUE(fs::is_empty(ExportFolder::path()));
}

// Each forbidden character becomes one dash, with no merging: "***" gives "---". Outer spaces are
// trimmed, but a lone tab gives a dash. Dots stay, since without slashes "../.." cannot climb out
// of a folder. A name with nothing left falls back to "Corvella".
TEST(ExportFolder, SafeNames) {
    const std::string hundred(100, 'x');
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Talk: a/b?", "Talk- a-b-"},
        {"  ***  ", "---"},
        {"   ", "Corvella"},
        {"", "Corvella"},
        {"\t", "-"},
        {"a\\b%c|d\"e<f>g\nh\ri", "a-b-c-d-e-f-g-h-i"},
        {"\xC2\xA0 name \xE3\x80\x80", "name"},  // no-break and ideographic spaces are trimmed
        {"../../etc/passwd", "..-..-etc-passwd"},
        {hundred, std::string(80, 'x')},
        {"Demo", "Demo"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExportFolder::safeName(c.in), c.out) << c.in;
}

TEST(ExportFolder, SafeNameCountsUserPerceivedCharacters) {
    // 100 flags, each two code points and eight bytes: cut at the byte limit, after 30 flags,
    // never inside one.
    std::string flags;
    for (int i = 0; i < 100; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    EXPECT_EQ(ExportFolder::maxNameBytes, 240u);
    EXPECT_EQ(ExportFolder::safeName(flags), flags.substr(0, 30 * 8));
    // 80 emoji of four bytes each: 60 of them fit; with ".mp4" the name stays under 255 bytes.
    std::string emoji;
    for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(ExportFolder::safeName(emoji), emoji.substr(0, 60 * 4));
    EXPECT_LE(ExportFolder::safeName(emoji).size() + 4, 255u);
    // A character that does not fit whole is left out: "a" and 59 emoji make 237 bytes.
    const std::string shifted = "a" + emoji;
    EXPECT_EQ(ExportFolder::safeName(shifted), shifted.substr(0, 1 + 59 * 4));
    // "e" + combining acute accent is one character.
    std::string accented;
    for (int i = 0; i < 90; ++i) accented += "e\xCC\x81";
    // Here both limits meet: 80 characters of three bytes are exactly 240 bytes, out of the 270
    // given.
    EXPECT_EQ(ExportFolder::safeName(accented), accented.substr(0, 80 * 3));
}

// KB has no decimals, MB one and GB two. The unit is chosen after rounding: 999,600 bytes would
// round to 1000 KB, so they read "1.0 MB".
TEST(FileSizeText, DecimalUnits) {
    CacheHome home;
    const fs::path file = ExportFolder::path() / "f.bin";
    const struct {
        std::uintmax_t size;
        std::string text;
    } cases[] = {
        {0, "0 bytes"},      {1, "1 byte"},       {999, "999 bytes"},      {1000, "1 KB"},
        {840'400, "840 KB"}, {999'600, "1.0 MB"}, {12'345'678, "12.3 MB"}, {2'500'000'000, "2.50 GB"},
    };
    for (const auto& c : cases) {
        { std::ofstream(file, std::ios::trunc); }
        // Growing the file this way writes no data, so the 2.5 GB case is quick and takes little
        // room where the file system supports sparse files.
        fs::resize_file(file, c.size);
        EXPECT_EQ(fileSizeText(file), c.text) << c.size;
    }
    EXPECT_EQ(fileSizeText(home.root() / "missing.mp4"), "0 bytes");
}

TEST(ExportOptions, RawValuesAndDefaults) {
    EXPECT_EQ(rawValue(ExportOptions::Format::mp4), "MP4");
    EXPECT_EQ(rawValue(ExportOptions::Format::gif), "GIF");
    EXPECT_EQ(rawValue(VideoCodec::h264), "H.264");
    EXPECT_EQ(rawValue(VideoCodec::hevc), "HEVC");

    const ExportOptions defaults;
    EXPECT_EQ(defaults.format, ExportOptions::Format::mp4);
    EXPECT_EQ(defaults.codec, VideoCodec::h264);
    EXPECT_EQ(defaults.resolution, ExportResolution::p1080);
    EXPECT_EQ(defaults.fps, 30);
    EXPECT_EQ(defaults.gifLongSide, 480);
    EXPECT_EQ(defaults.gifFPS, 10);
    ExportOptions other = defaults;
    other.gifFPS = 15;
    EXPECT_NE(other, defaults);
}

}  // namespace
}  // namespace cvl
