/*
 * Checks that the text log of a recording can be written line by line and parsed back without
 * loss, even when the writer stopped midway. One helper builds a complete log with the line
 * writers; the tests parse it whole, cut or damaged, and compare the outcome with literal values
 * or with a log filled directly in memory.
 */
#include "model/PointerLog.h"

#include <gtest/gtest.h>

#include <string>

namespace cvl {
namespace {

// Entries are deliberately out of time order: a sample precedes the first-frame line, and the
// first click, at about 133.67, precedes a key at 102.5. The region starts at a negative x. A
// click must stay last, because the truncation case cuts into the final line and expects one click
// fewer.
std::string wholeLog() {
    std::string text = RecordingLog::headerLine() + RecordingLog::regionLine({-1920, 0, 1920, 1080});
    text += RecordingLog::sampleLine({100.125, {-960.5, 540.25}});
    text += RecordingLog::firstFrameLine(100.0);
    text += RecordingLog::clickLine({101.0 / 3.0 + 100, {-10, 20}, true});
    text += RecordingLog::keyLine(102.5);
    text += RecordingLog::webcamLine(99.875);
    text += RecordingLog::clickLine({103.0, {-1000, 30}, false});
    return text;
}

TEST(PointerLogFile, ReadsBackEveryEntryExactly) {
    const RecordingLog log = RecordingLog::parse(wholeLog());
    ASSERT_TRUE(log.region.has_value());
    EXPECT_EQ(*log.region, (Rect{-1920, 0, 1920, 1080}));
    EXPECT_EQ(log.firstFrame, 100.0);
    EXPECT_EQ(log.webcamStart, 99.875);
    ASSERT_EQ(log.pointer.samples.size(), 1u);
    EXPECT_EQ(log.pointer.samples[0].t, 100.125);
    EXPECT_EQ(log.pointer.samples[0].p, (Point{-960.5, 540.25}));
    ASSERT_EQ(log.pointer.clicks.size(), 2u);
    // The sum has no short decimal form, so a writer with fixed precision would fail this exact
    // comparison.
    EXPECT_EQ(log.pointer.clicks[0].t, 101.0 / 3.0 + 100);  // shortest text, same double
    EXPECT_TRUE(log.pointer.clicks[0].right);
    EXPECT_FALSE(log.pointer.clicks[1].right);
    EXPECT_EQ(log.pointer.keys, std::vector<double>{102.5});
}

TEST(PointerLogFile, WhatTheProcessLeftBehindReadsUpToTheLastWholeLine) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t clicks;
        bool region;
    };
    const std::string whole = wholeLog();
    // Cutting four characters removes the newline and part of the last click, so that line is
    // dropped and one click remains. In the nonsense case a line with too few fields, an unknown
    // tag and a NaN time are skipped singly, and the good click after them still counts. Without
    // the header nothing is read, not even a valid click line.
    const Case cases[] = {
        {"cut inside the last line", whole.substr(0, whole.size() - 4), 1, true},
        {"cut after a newline", whole, 2, true},
        {"a line of nonsense in the middle", RecordingLog::headerLine() + "c 1 2\nzz 4\nc nan 1 1 0\n" +
                                                 RecordingLog::clickLine({5, {1, 1}, false}),
         1, false},
        {"not a pointer log", "hello\n" + RecordingLog::clickLine({5, {1, 1}, false}), 0, false},
        {"empty", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingLog log = RecordingLog::parse(c.text);
        EXPECT_EQ(log.pointer.clicks.size(), c.clicks);
        EXPECT_EQ(log.region.has_value(), c.region);
    }
}

TEST(PointerLogFile, ReadBackGivesTheSameProjectDataAsTheLogInMemory) {
    const RecordingLog log = RecordingLog::parse(wholeLog());
    // Holds the same entries as wholeLog, in the same order per list; a change to one must be made
    // in both.
    PointerLog memory;
    memory.samples.push_back({100.125, {-960.5, 540.25}});
    memory.clicks.push_back({101.0 / 3.0 + 100, {-10, 20}, true});
    memory.keys.push_back(102.5);
    memory.clicks.push_back({103.0, {-1000, 30}, false});
    const auto a = log.pointer.result(*log.firstFrame, *log.region, 10);
    const auto b = memory.result(100.0, {-1920, 0, 1920, 1080}, 10);
    EXPECT_EQ(a.cursor, b.cursor);
    // The size check has to stop the test here, as the loop indexes both lists by the length of
    // the first.
    ASSERT_EQ(a.clicks.size(), b.clicks.size());
    for (std::size_t i = 0; i < a.clicks.size(); ++i) {
        EXPECT_EQ(a.clicks[i].t, b.clicks[i].t);
        EXPECT_EQ(a.clicks[i].x, b.clicks[i].x);
    }
    EXPECT_EQ(a.keys, b.keys);
}

}  // namespace
}  // namespace cvl
