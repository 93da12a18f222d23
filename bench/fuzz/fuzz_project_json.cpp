// Feeds arbitrary bytes to the project.json reader. Beyond not crashing, whatever the reader
// accepts must write without error, and writing is a fixed point: reading the written text back
// and writing it again gives the same text. The timeline and layout built from the result must
// keep their invariants.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/Layout.h"
#include "model/ProjectJson.h"
#include "model/Timeline.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_project_json: %s %s\n", what, detail.c_str());
    std::abort();
}

void checkTimeline(const cvl::Project& project) {
    const cvl::Timeline timeline(project.meta.duration, project.edit);
    double previousEnd = 0;
    for (const auto& piece : timeline.pieces()) {
        if (!(piece.start >= previousEnd) || !(piece.end - piece.start >= cvl::Timeline::minimumPieceLength))
            fail("timeline pieces overlap or are too short");
        if (!(piece.factor >= cvl::Timeline::slowestRate && piece.factor <= cvl::Timeline::fastestRate))
            fail("timeline rate out of range");
        previousEnd = piece.end;
    }
    const double total = timeline.outputDuration();
    for (double output : {-1.0, 0.0, total * 0.5, total, total + 1}) {
        const double source = timeline.sourceTime(output);
        if (!timeline.pieces().empty() &&
            !(source >= timeline.pieces().front().start && source <= timeline.pieces().back().end))
            fail("source time outside the pieces");
        (void)timeline.outputTimeClamped(source);
    }
    (void)cvl::formatTime(total);
    (void)cvl::formatTime(project.edit.trimStart);

    const auto output = cvl::Layout::outputSize(project.edit.aspect, 720);
    (void)cvl::Layout::videoRect(output, {project.meta.width, project.meta.height}, project.edit.padding);
    (void)cvl::Layout::webcamRect(output, project.edit.webcamCorner, project.edit.webcamSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    cvl::Project project;
    try {
        project = cvl::decodeProject(text);
    } catch (const std::invalid_argument&) {
        return 0;  // not JSON or not an object: the one allowed failure
    }

    std::string written;
    try {
        written = cvl::encodeProject(project);
    } catch (const std::exception& e) {
        fail("a project that was read cannot be written:", e.what());
    }
    const std::string again = cvl::encodeProject(cvl::decodeProject(written));
    if (again != written) fail("writing is not a fixed point:", written + "\n" + again);

    checkTimeline(project);
    return 0;
}
