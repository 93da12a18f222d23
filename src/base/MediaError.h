#pragma once
// The error that crosses the media and platform layers. The message is a sentence a user can read
// ("could not open the H.264 encoder: Invalid argument"); domain and code let callers that must
// tell errors apart (the compositor's errors, for one) do so without parsing text.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace cvl {

class MediaError : public std::runtime_error {
public:
    explicit MediaError(const std::string& message, std::string domain = "cvl.media", long code = 0)
        : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

    // The code of a still picture given where a movie belongs (a movie file holds no video then).
    static constexpr long stillPictureNotMovie = -0x53544c4c;

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    // The system's error number behind the failure (ENOSPC for a full disk), for codes that carry
    // one as FFmpeg does (the negative errno); 0 for every other code.
    int systemError() const noexcept { return code_ < 0 && code_ > -4096 ? int(-code_) : 0; }

private:
    std::string domain_;
    long code_;
};

// The message of a caught error: what() of a std::exception, "unknown error" for anything else.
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

}  // namespace cvl
