#include "store/AtomicFile.h"

#include "store/FileDescriptor.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvl {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, const std::byte* data, std::size_t size, const std::string& what) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, what);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Makes the rename itself durable; a folder that cannot be synced still holds the new file.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::byte> bytes) {
    const std::string what = "cannot write " + target.string();
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // Appended piece by piece: GCC 12's Release build reports a false overlap (-Wrestrict, GCC bug
    // 105329) for "." + a temporary string.
    std::string hidden = ".";
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    const std::string pattern = (folder / hidden).string();
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');

    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno(errno, what);
    try {
        // mkostemp makes the file private; project files get the usual permissions of user data.
        if (::fchmod(fd.get(), 0644) != 0) throwErrno(errno, what);
        writeAll(fd.get(), bytes.data(), bytes.size(), what);
        if (::fsync(fd.get()) != 0) throwErrno(errno, what);
        if (fd.close() != 0) throwErrno(errno, what);
        if (::rename(temp.data(), target.c_str()) != 0) throwErrno(errno, what);
    } catch (...) {
        ::unlink(temp.data());
        throw;
    }
    syncFolder(folder);
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view text) {
    writeFileAtomically(target, std::as_bytes(std::span(text.data(), text.size())));
}

std::string readWholeFile(const std::filesystem::path& file) {
    const std::string what = "cannot read " + file.string();
    // Non-blocking open so that a pipe or device planted under the name cannot hang the caller;
    // only regular files are read.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throwErrno(errno, what);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno(errno, what);
    if (S_ISDIR(info.st_mode)) throwErrno(EISDIR, what);
    if (!S_ISREG(info.st_mode)) throwErrno(EINVAL, what);

    std::string content;
    if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, what);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace cvl
