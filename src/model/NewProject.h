#pragma once
// A new project made of a movie, as a recording's stop, the recovery of a cut-off recording and an
// import make it: the default edits, in the output shape that suits the picture (16:9 when it is at
// least as wide as high, 9:16 otherwise), version 1, created and modified at `created`. Callers
// then set what is theirs alone (a recording's automatic zooms, an import's hidden pointer).

#include <string>

#include "model/Project.h"

namespace cvl {

Project newProject(const UUID& id, std::string name, RecordingMeta meta, Date created);

}  // namespace cvl
