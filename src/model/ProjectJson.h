#pragma once
// The JSON form of a project: the whole content of "project.json".
//
// Writing is compact, keys in declaration order and named exactly as the fields; absent optionals
// are left out; identifiers are upper-case 8-4-4-4-12 text and dates RFC 3339 UTC whole seconds;
// a background is {"gradient":{"_0":3}} and the like.
//
// Reading is forgiving for Project, RecordingMeta, EditSettings, ClickEvent, CursorSample and
// ZoomSegment (a missing, null or ill-typed field takes its default) and strict for NPoint,
// TimeSpan, SpeedSpan and RGBA (a failing one makes the nearest forgiving field take its default).
// A list is read whole: one element that fails empties it. Int fields refuse fractions, Bool
// fields refuse 0 and 1, enumerations refuse unknown texts, Double fields refuse numbers that do
// not fit in a finite double. Nothing is clamped.

#include <string>
#include <string_view>
#include <vector>

#include "base/JsonWriter.h"
#include "model/Project.h"

namespace cvl {

// UTF-8 JSON text of the project. Throws std::invalid_argument naming the field when any Double
// is NaN or infinite (JSON has no form for it); nothing is produced then. Text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes.
std::string encodeProject(const Project& project);

// One list of a recording's description, written into `out` exactly as in the project file, for
// tools that print what they logged. Throws as encodeProject does for a number that is not finite.
void writeJson(JsonWriter& out, const std::vector<CursorSample>& samples);
void writeJson(JsonWriter& out, const std::vector<ClickEvent>& clicks);
void writeJson(JsonWriter& out, const std::vector<double>& times);

// Throws exactly what encodeProject would throw for a project that cannot be written, without
// producing the text: a quick check for callers that write the text later on another thread.
void checkEncodable(const Project& project);

// Reads a project. Throws std::invalid_argument only when the text is not JSON (a number beyond the
// range of a double counts as unreadable) or its top level is not an object; every other defect is absorbed by
// defaults. Default identifiers are fresh and default dates are the moment of reading.
Project decodeProject(std::string_view json);

}  // namespace cvl
