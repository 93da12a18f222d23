#pragma once
// The error that crosses the lower layers: what went wrong (a kind the layers above switch on) and
// the technical detail behind it (a file name, an FFmpeg or sound-server error string), never a
// sentence for the user. The state object the user watches turns kind and detail into one whole
// sentence.

#include <exception>
#include <stdexcept>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace cvl {

class MediaError : public std::runtime_error {
public:
    enum class Kind {
        cannotOpen,     // a file could not be opened or read as media
        notMovie,       // a still picture was given where a movie belongs
        noTrack,        // the file has no track of the kind asked for
        cannotDecode,   // the source could not be decoded or converted
        cannotEncode,   // an encoder is missing or refused the settings or a frame
        cannotWrite,    // the output file could not be made, written or finished
        noDevice,       // the X display, a camera, the sound server or a timer could not be reached
        deviceStopped,  // a device stopped delivering while recording
        cannotDraw,     // the compositor could not draw a frame
        outOfMemory,
        misuse,         // an interface was called out of order or with invalid values
    };

    // `systemError`: the errno behind the failure (ENOSPC for a full disk), 0 when there is none.
    MediaError(Kind kind, std::string detail, int systemError = 0)
        : std::runtime_error(detail), kind_(kind), detail_(std::move(detail)), systemError_(systemError) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    int systemError() const noexcept { return systemError_; }

    // The same failure with another detail (a name the user chose in place of a working copy's).
    MediaError withDetail(std::string detail) const { return MediaError(kind_, std::move(detail), systemError_); }

private:
    Kind kind_;
    std::string detail_;
    int systemError_;
};

// The detail of a caught error: what() of a std::exception, "unknown error" for anything else.
inline std::string errorMessage(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A lower layer's reason as a part of the user's sentence. Reasons come with and without a closing
// full stop ("The window to capture has closed.", "No space left on device"); the part has none
// (an ellipsis stays), so that the sentence built around it has exactly one.
inline std::string reasonClause(std::string_view reason) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!reason.empty() && space(reason.front())) reason.remove_prefix(1);
    while (!reason.empty() && (space(reason.back()) || (reason.back() == '.' && !reason.ends_with("..."))))
        reason.remove_suffix(1);
    return std::string(reason);
}

// A fixed text followed by a reason, ending the sentence: "The project could not be saved: " +
// "No space left on device" + ".".
inline std::string sentenceWithReason(std::string_view fixed, std::string_view reason) {
    return std::string(fixed) + reasonClause(reason) + ".";
}

}  // namespace cvl
