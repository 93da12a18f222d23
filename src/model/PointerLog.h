#pragma once
// The raw pointer log of one recording and the rules that fill it and turn it into project data,
// and the text form in which a recording keeps it on disk while it runs ("pointer.log" in the
// project folder), so that a recording cut off before its project was saved still has its clicks.
//
// Times are host-clock seconds (the clock of the captured frames); positions are global screen
// points, origin at the top-left corner of the root window, y downwards. Plain values: any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Geometry.h"
#include "model/Project.h"

namespace cvl {

struct PointerLog {
    struct Sample {
        double t;  // host-clock seconds
        Point p;
    };
    struct Click {
        double t;
        Point p;
        bool right;
    };

    // The three lists of project data, in seconds of recording time.
    struct Result {
        std::vector<CursorSample> cursor;
        std::vector<ClickEvent> clicks;
        std::vector<double> keys;
    };

    std::vector<Sample> samples;  // appended in time order, never sorted
    std::vector<Click> clicks;
    std::vector<double> keys;

    // The sampling rule: a sample at the same position as the last one within 0.5 s of it is not
    // logged, so a still pointer adds about two samples a second. Answers whether it was appended.
    bool addSample(double t, Point p);

    // firstFrame: host-clock seconds of the first captured frame; region: the captured rectangle in
    // global points; duration: the recording's length in seconds. Pointer samples from 0.25 s before
    // the first frame to 0.25 s after the end are kept (earlier ones at time 0) and may lie outside
    // 0...1; clicks and key presses are kept only within the recording, and clicks only inside the
    // region. An empty or degenerate region gives three empty lists. Each call gives the clicks new
    // identifiers.
    Result result(double firstFrame, const Rect& region, double duration) const;
};

// The pointer log file: one entry a line, appended as the recording goes, so that whatever the
// process wrote before it ended reads back (a line cut short by the end is left out). Its form is
// internal to this program:
//   corvella-pointer-log 1
//   region X Y W H          the captured rectangle
//   first T                 the first captured frame (time zero of the project)
//   webcam T                when the webcam movie began
//   s T X Y                 a pointer sample
//   c T X Y R               a click, R 1 for the right button
//   k T                     a key press
struct RecordingLog {
    static constexpr const char* kFileName = "pointer.log";

    std::optional<Rect> region;
    std::optional<double> firstFrame;
    std::optional<double> webcamStart;
    PointerLog pointer;

    static std::string headerLine();
    static std::string regionLine(const Rect& region);
    static std::string firstFrameLine(double t);
    static std::string webcamLine(double t);
    static std::string sampleLine(const PointerLog::Sample& s);
    static std::string clickLine(const PointerLog::Click& c);
    static std::string keyLine(double t);

    // Reads what a log file holds; lines that are incomplete, unknown or hold numbers that are
    // not finite are skipped. Text that is not a pointer log gives an empty log.
    static RecordingLog parse(std::string_view text);
};

}  // namespace cvl
