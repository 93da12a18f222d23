#pragma once
// The application's error for reading recordings and writing exports, as the layers that read and
// export throw it: a kind and its detail. The sentence for the user is made from both in one place
// (describe), the text every window shows.

#include <stdexcept>
#include <string>
#include <utility>

namespace cvl {

// what() is the sentence shown to the user.
class CVLError : public std::runtime_error {
public:
    enum class Kind { cannotRead, cannotWrite, tooLong, noVideo, nothingLeft, cancelled };

    static CVLError cannotRead(std::string detail) { return {Kind::cannotRead, std::move(detail)}; }
    static CVLError cannotWrite(std::string detail) { return {Kind::cannotWrite, std::move(detail)}; }
    static CVLError tooLong(std::string text) { return {Kind::tooLong, std::move(text)}; }
    static CVLError noVideo() { return {Kind::noVideo, {}}; }
    // `why`: a whole sentence when something other than the trim and cuts left nothing; empty for
    // the trim and cuts themselves.
    static CVLError nothingLeft(std::string why = {}) { return {Kind::nothingLeft, std::move(why)}; }
    static CVLError cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const { return kind_; }
    // The case's payload (detail or whole text); empty for the cases without one.
    const std::string& detail() const { return detail_; }
    // Same text as what().
    std::string description() const { return what(); }

    // Kinds equal and details equal as texts (the same characters in either Unicode form).
    friend bool operator==(const CVLError& a, const CVLError& b);

private:
    CVLError(Kind kind, std::string detail);
    static std::string describe(Kind kind, const std::string& detail);

    Kind kind_;
    std::string detail_;
};

}  // namespace cvl
