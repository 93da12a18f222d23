/*
 * Thins out pointer samples as they arrive, converts a finished log from clock seconds and screen
 * points to recording time and fractions of the captured region, and writes and reads the log's
 * text lines. The line builders and the parser share the header text and the tags, so a change to
 * one side must be matched on the other. Numbers are written so that they read back exactly, and a
 * parsed log can go through result just like one kept in memory.
 */
#include "model/PointerLog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace cvl {

bool PointerLog::addSample(double t, Point p) {
    if (!samples.empty()) {
        const Sample& last = samples.back();
        // Compared with the last sample that was logged, not the last one offered. A pointer still
        // since 10.0 is dropped at 10.3 and logged again at 10.5.
        if (last.p == p && t - last.t < 0.5) return false;
    }
    samples.push_back({t, p});
    return true;
}

PointerLog::Result PointerLog::result(double firstFrame, const Rect& region, double duration) const {
    Result out;
    Rect r = region;
    // A rectangle given from its far edge is turned round: x 100 with width -40 becomes x 60 with
    // width 40.
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    if (!(r.width > 0) || !(r.height > 0)) return out;

    const double F = firstFrame;
    const double D = duration;
    for (const Sample& s : samples) {
        const double d = s.t - F;
        // The negated form also drops a time that is NaN.
        if (!(d >= -0.25 && d <= D + 0.25)) continue;
        // With a region at x 100 and 800 wide, a pointer at 500 becomes 0.5. A sample from just
        // before the first frame moves to 0, so the pointer has a position when the recording
        // starts.
        out.cursor.push_back(CursorSample{std::max(d, 0.0), (s.p.x - r.x) / r.width, (s.p.y - r.y) / r.height});
    }
    for (const Click& c : clicks) {
        const double d = c.t - F;
        if (!(d >= 0 && d <= D)) continue;
        const double x = (c.p.x - r.x) / r.width;
        const double y = (c.p.y - r.y) / r.height;
        // Both edges count as inside, so a click exactly on the border is kept.
        if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) continue;
        ClickEvent e;  // a fresh random identifier
        e.t = d;
        e.x = x;
        e.y = y;
        e.right = c.right;
        out.clicks.push_back(e);
    }
    for (double k : keys) {
        const double d = k - F;
        if (d >= 0 && d <= D) out.keys.push_back(d);
    }
    return out;
}

namespace {

constexpr std::string_view kHeader = "corvella-pointer-log 1";

// Shortest text that reads back as the same number.
void put(std::string& line, double v) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room.
    std::array<char, 32> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v).ptr;
    line += ' ';
    line.append(buffer.data(), end);
}

template <class... V>
std::string line(std::string_view tag, V... values) {
    std::string out(tag);
    (put(out, static_cast<double>(values)), ...);
    // The newline completes the entry: parse ignores a last line without one. A key press at 1.5
    // is written as "k 1.5" and a newline.
    out += '\n';
    return out;
}

// The numbers after the tag; nothing unless there are exactly `count` finite ones.
std::optional<std::vector<double>> numbers(std::string_view rest, std::size_t count) {
    std::vector<double> out;
    const char* p = rest.data();
    const char* end = rest.data() + rest.size();
    while (p < end) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        double v = 0;
        const auto [next, ec] = std::from_chars(p, end, v);
        // from_chars accepts "inf" and "nan" as numbers, hence the separate check for finite
        // values.
        if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
        out.push_back(v);
        p = next;
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

}  // namespace

std::string RecordingLog::headerLine() { return std::string(kHeader) + '\n'; }
std::string RecordingLog::regionLine(const Rect& r) { return line("region", r.x, r.y, r.width, r.height); }
std::string RecordingLog::firstFrameLine(double t) { return line("first", t); }
std::string RecordingLog::webcamLine(double t) { return line("webcam", t); }
std::string RecordingLog::sampleLine(const PointerLog::Sample& s) { return line("s", s.t, s.p.x, s.p.y); }
std::string RecordingLog::clickLine(const PointerLog::Click& c) {
    return line("c", c.t, c.p.x, c.p.y, c.right ? 1 : 0);
}
std::string RecordingLog::keyLine(double t) { return line("k", t); }

RecordingLog RecordingLog::parse(std::string_view text) {
    RecordingLog log;
    bool header = false;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) break;  // cut short when the process ended
        const std::string_view entry = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        if (!header) {
            // The first line must match exactly, version number included; otherwise the log comes
            // back empty.
            if (entry != kHeader) return log;
            header = true;
            continue;
        }
        const auto space = entry.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view tag = entry.substr(0, space);
        const std::string_view rest = entry.substr(space + 1);
        if (tag == "s") {
            if (auto v = numbers(rest, 3)) log.pointer.samples.push_back({(*v)[0], {(*v)[1], (*v)[2]}});
        } else if (tag == "c") {
            if (auto v = numbers(rest, 4)) log.pointer.clicks.push_back({(*v)[0], {(*v)[1], (*v)[2]}, (*v)[3] != 0});
        } else if (tag == "k") {
            if (auto v = numbers(rest, 1)) log.pointer.keys.push_back((*v)[0]);
        } else if (tag == "first") {
            // A later line of this kind replaces an earlier one, as with webcam and region,
            // whereas samples, clicks and keys add up in file order.
            if (auto v = numbers(rest, 1)) log.firstFrame = (*v)[0];
        } else if (tag == "webcam") {
            if (auto v = numbers(rest, 1)) log.webcamStart = (*v)[0];
        } else if (tag == "region") {
            if (auto v = numbers(rest, 4)) log.region = Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
        }
    }
    return log;
}

}  // namespace cvl
