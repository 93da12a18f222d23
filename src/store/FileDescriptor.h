#pragma once
// The one owner of a POSIX file descriptor in the store's file code: closed when it goes out of
// scope unless it was closed before. Neither copied nor moved; any thread.

#include <utility>

#include <unistd.h>

namespace cvl {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // A close error here is lost: callers that must know whether the data reached the file call
    // close() themselves first.
    ~FileDescriptor() { close(); }

    // -1 when none is held.
    int get() const { return fd_; }

    // Closes now and answers close()'s result (0 when none was held), so a failed write-back is seen.
    int close() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};

}  // namespace cvl
