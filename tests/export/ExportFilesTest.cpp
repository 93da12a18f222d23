#include "export/ExportFiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>

#include "base/MediaError.h"
#include "model/CVLError.h"

namespace cvl {
namespace {

using Kind = MediaError::Kind;

struct FailureCase {
    const char* name;
    MediaError error;
    // What the sentence must say: the system's words when an error number is known, else the
    // detail without a full stop of its own.
    std::string contains;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class MediaFailureSentence : public testing::TestWithParam<FailureCase> {};

// Whatever shape the lower layer's detail has (a bare clause, a sentence of its own, nothing), the
// export's text is one whole sentence behind the fixed one: capitalised, one full stop at the end.
TEST_P(MediaFailureSentence, IsOneWholeSentence) {
    const FailureCase& c = GetParam();
    const std::string text = exportfiles::mediaFailure(c.error, "/tmp/out.mp4");
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
    EXPECT_EQ(text.back(), '.') << text;
    EXPECT_EQ(text.find(".."), std::string::npos) << text;
    EXPECT_EQ(text.find(".)"), std::string::npos) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;

    const std::string shown = CVLError::cannotWrite(text).description();
    EXPECT_EQ(shown, "The export could not be written. " + text);
    EXPECT_EQ(shown.find(".."), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Export, MediaFailureSentence,
    testing::Values(
        FailureCase{"FullDisk", MediaError(Kind::cannotWrite, "could not write the movie file", ENOSPC),
                    "The disk is full."},
        FailureCase{"MissingFolder", MediaError(Kind::cannotWrite, "the movie file could not be made", ENOENT),
                    "The folder for “out.mp4” does not exist."},
        FailureCase{"ClauseDetail", MediaError(Kind::cannotEncode, "the H.264 encoder is not available"),
                    "(the H.264 encoder is not available)"},
        FailureCase{"SentenceDetail",
                    MediaError(Kind::cannotOpen, "“screen.mov” could not be opened: it is damaged beyond reading."),
                    "it is damaged beyond reading)"},
        FailureCase{"DetailEndingInStops", MediaError(Kind::deviceStopped, "The window to capture has closed.."),
                    "has closed)"},
        FailureCase{"NoDetail", MediaError(Kind::outOfMemory, ""), "memory"},
        FailureCase{"StillPicture", MediaError(Kind::notMovie, "“screen.mov” could not be opened: it is a still picture"),
                    "still picture"},
        FailureCase{"Drawing", MediaError(Kind::cannotDraw, "No frame buffer"), "(No frame buffer)"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(MediaFailure, NoErrorGivesNoSentence) {
    EXPECT_EQ(exportfiles::mediaFailure(std::nullopt, "/tmp/out.mp4"), "");
}

}  // namespace
}  // namespace cvl
