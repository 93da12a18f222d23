#pragma once
// The one way a recording folder becomes a project: used when a recording stops and when a
// recording that was cut off (a crash, a power cut, a broken X connection) is found at launch.
//
// The movie gives the length, size and sound; the pointer log gives the pointer samples, clicks
// and key presses, in recording time and normalised to the captured region; the clicks give the
// automatic zooms (following the pointer when there are pointer samples); the webcam movie is
// used when it opens; the name is "Recording " and the time of the recording.
//
// Reads files (the movie, the webcam movie): call it off the main thread. Any thread; no shared
// state.

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "model/PointerLog.h"
#include "model/Project.h"

namespace cvl {

// What is known of one recording in its folder.
struct RecordingFacts {
    UUID id;
    std::filesystem::path folder;           // holds "screen.mov", maybe "webcam.mov"
    std::optional<double> firstFrame;       // host-clock seconds of the first frame; none: no pointer data
    Rect region;                            // the captured rectangle, global points
    std::shared_ptr<const PointerLog> pointer;  // none: no pointer data
    std::optional<double> webcamStart;      // host-clock seconds when the webcam movie began
    Date when;                              // names the project and is its creation date
};

// Throws what ProjectStore::readMeta throws for a movie that cannot be read, and
// CVLError::cannotRead("The file is empty.") for one of 0.05 s or less.
Project makeRecordingProject(const RecordingFacts& facts);

// "Recording " and the time as "d MMM yyyy, h:mm AM" in `locale` ("Recording 17 Dec 2026, 10:47 AM").
QString recordingName(const QDateTime& when, const QLocale& locale);
// The same in the user's locale and time zone.
std::string recordingName(Date when);

// What a cut-off recording's folder tells of it: its log file when there is one and the folder's
// time. Reads the folder; any thread.
RecordingFacts factsOfFolder(const UUID& id, const std::filesystem::path& folder);

}  // namespace cvl
