/*
 * Lets an export replace a file without a half-written one ever standing under the chosen name. A
 * destination is checked first, the data is written under a hidden name in the same folder, and
 * commit flushes and renames it, or discard removes it. The same folder matters because a rename
 * cannot cross file systems. The rest turns system errors, media errors and empty timelines into
 * sentences for the user.
 */
#include "export/ExportFiles.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/CVLError.h"
#include "model/Project.h"
#include "model/Timeline.h"

namespace cvl::exportfiles {

namespace {

// The longest file name most Linux file systems take, in bytes.
constexpr std::size_t kNameLimit = 255;

// The first `bytes` bytes of a UTF-8 text, cut before a character that would not fit whole.
std::string utf8Prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut
    // would fall inside a character, so it moves back. With a two-byte character at bytes 4 and 5
    // and a limit of 5, end goes from 5 to 4 and the whole character is dropped.
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string randomPart() {
    // Each thread seeds a generator of its own, so concurrent exports need no lock here.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(8, 'x');
    // The subtraction leaves out the literal's terminating zero, so the index stays within the 36
    // characters.
    for (char& c : out) c = digits[generator() % (sizeof digits - 1)];
    return out;
}

struct Identity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// stat follows links, so a link to a file has the identity of the file itself. A file that cannot
// be examined gives nullopt, which equals no identity.
std::optional<Identity> identityOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
}

// Flushing the folder makes a rename in it last through a power cut. Failures are ignored because
// the new file already stands under its name by then. An empty path means the current folder.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// What went wrong, by the kind the media layer reported, as the start of a sentence.
std::string whatWentWrong(MediaError::Kind kind) {
    using Kind = MediaError::Kind;
    switch (kind) {
        case Kind::cannotOpen: return "A movie of the recording could not be opened";
        case Kind::notMovie: return "A file of the recording is a still picture, not a movie";
        case Kind::noTrack: return "A movie of the recording lacks a track it should have";
        case Kind::cannotDecode: return "The recording could not be decoded";
        case Kind::cannotEncode: return "The video or sound could not be encoded";
        case Kind::cannotWrite: return "The file could not be written";
        case Kind::noDevice:
        case Kind::deviceStopped: return "A device the export needs is not available";
        case Kind::cannotDraw: return "A frame could not be drawn";
        case Kind::outOfMemory: return "There is not enough memory";
        case Kind::misuse: return "The export stopped at an unexpected step";
    }
    return "The export failed";
}

[[noreturn]] void fail(int error, const std::filesystem::path& file) {
    throw CVLError::cannotWrite(writeFailure(error, file));
}

}  // namespace

// Finds the cause by taking edits away: first all of them, then only the speed changes. If pieces
// remain once the speeds are gone, the speeds were the cause. The full edit is not tested, so call
// this only when it is known to leave nothing.
CVLError nothingLeft(double sourceDuration, const EditSettings& edit) {
    if (Timeline(sourceDuration, EditSettings{}).pieces().empty())
        return CVLError::nothingLeft(
            "Nothing is left to export: the recording's movie is shorter than 1/60 of a second.");
    EditSettings unhurried = edit;
    unhurried.speeds.clear();
    if (!Timeline(sourceDuration, unhurried).pieces().empty())
        return CVLError::nothingLeft(
            "Nothing is left to export: the speed changes split the recording into pieces shorter than 1/60 of a "
            "second, and pieces that short are left out.");
    return CVLError::nothingLeft();
}

std::string quoted(const std::filesystem::path& file) { return "“" + file.filename().string() + "”"; }

std::filesystem::path temporaryBeside(const std::filesystem::path& destination) {
    const std::filesystem::path folder = destination.parent_path();
    // "." before, "." + eight random characters + ".part" after.
    constexpr std::size_t kDecoration = 1 + 1 + 8 + 5;
    // The decoration takes 15 bytes, so at most 255 - 15 = 240 bytes of the destination's name are
    // kept.
    const std::string base = utf8Prefix(destination.filename().string(), kNameLimit - kDecoration);
    for (;;) {
        std::filesystem::path candidate = folder / ("." + base + "." + randomPart() + ".part");
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as a name in use.
        // If the lookup itself fails, the candidate is returned and the problem shows when the
        // file is opened.
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    }
}

void checkReplaceable(const std::filesystem::path& destination, const std::vector<std::filesystem::path>& inputs) {
    if (destination.filename().empty()) throw CVLError::cannotWrite("The export needs a file name.");
    struct stat info {};
    if (::stat(destination.c_str(), &info) != 0) {
        if (errno == ENOENT) return;  // nothing there (or a dangling link, which the rename replaces)
        fail(errno, destination);
    }
    if (S_ISDIR(info.st_mode))
        throw CVLError::cannotWrite(quoted(destination) + " is a folder; choose a file name inside it instead.");
    if (!S_ISREG(info.st_mode))
        throw CVLError::cannotWrite(quoted(destination) + " is not an ordinary file, so it cannot be replaced.");
    // Comparing device and inode instead of paths also catches an input reached through a link or
    // another spelling of its path.
    const Identity target{info.st_dev, info.st_ino};
    for (const auto& input : inputs) {
        if (identityOf(input) == target)
            throw CVLError::cannotWrite(quoted(destination) +
                                        " is one of the files the export reads from; choose another name or folder.");
    }
}

void commit(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
    // The data has to reach the disk before the rename; otherwise a power cut could leave the
    // destination's name on a file with missing contents. A read-only descriptor is enough for
    // fsync.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        // The error number is saved at once because close may change errno.
        if (::fsync(fd) != 0) error = errno;
        ::close(fd);
    }
    // The rename runs only after a successful flush, so on any failure up to here the destination
    // is untouched and just the temporary file has to go.
    if (error == 0 && ::rename(temporary.c_str(), destination.c_str()) != 0) error = errno;
    if (error != 0) {
        discard(temporary);
        fail(error, destination);
    }
    syncFolder(destination.parent_path());
}

void discard(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

std::string writeFailure(int error, const std::filesystem::path& file) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return "The disk is full.";
        case EFBIG: return "The file grew larger than this system allows.";
        case EROFS: return "The disk is read-only.";
        case EACCES:
        case EPERM: return "There is no permission to write " + quoted(file) + " there.";
        case ENOENT:
        case ENOTDIR: return "The folder for " + quoted(file) + " does not exist.";
        case ENAMETOOLONG: return "The name " + quoted(file) + " is too long.";
        case EISDIR: return quoted(file) + " is a folder.";
        case EIO: return "The disk reported an error while " + quoted(file) + " was written.";
        default: return std::string(std::strerror(error)) + ".";
    }
}

std::string mediaFailure(const std::optional<MediaError>& error, const std::filesystem::path& file) {
    if (!error) return {};
    // Only a write failure with one of these numbers gets writeFailure's wording. Any other falls
    // through to the sentence for its kind.
    static constexpr std::array systemErrors{ENOSPC, EDQUOT, EFBIG, EROFS, EACCES, EPERM, ENOENT, ENOTDIR, EIO};
    if (error->kind() == MediaError::Kind::cannotWrite)
        for (int e : systemErrors)
            if (error->systemError() == e) return writeFailure(e, file);
    // The detail is technical text (a clause, or a lower layer's own sentence): inside the brackets
    // it keeps no full stop of its own, so the sentence ends with exactly one.
    const std::string detail = reasonClause(error->detail());
    // For cannotDecode and the clause "bad packet" the result is "The recording could not be
    // decoded (bad packet)."; without a clause the brackets are left out too.
    const std::string what = whatWentWrong(error->kind());
    return detail.empty() ? what + "." : what + " (" + detail + ").";
}

CVLError readFailure(const MediaError& error, const std::filesystem::path& file) {
    return CVLError::cannotRead(mediaFailure(error, file));
}

}  // namespace cvl::exportfiles
