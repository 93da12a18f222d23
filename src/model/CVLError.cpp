/*
 * Each error makes its user sentence once, while it is being constructed, and stores it in
 * std::runtime_error; kind and detail are kept beside it for callers to branch on and compare.
 */
#include "model/CVLError.h"

#include "model/Project.h"

namespace cvl {

// The base is initialised before the members, so describe still sees detail intact before it is
// moved.
CVLError::CVLError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string CVLError::describe(Kind kind, const std::string& detail) {
    switch (kind) {
        case Kind::cannotRead: return "The recording could not be read. " + detail;
        case Kind::cannotWrite: return "The export could not be written. " + detail;
        case Kind::tooLong: return detail;
        case Kind::noVideo: return "This file has no video in it.";
        case Kind::nothingLeft:
            return detail.empty() ? "Nothing is left to export: the trim and cuts remove the whole recording." : detail;
        case Kind::cancelled: return "The export was stopped.";
    }
    return detail;
}

bool operator==(const CVLError& a, const CVLError& b) { return a.kind_ == b.kind_ && textEqual(a.detail_, b.detail_); }

}  // namespace cvl
