#include "media/MediaInput.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

namespace cvl {

namespace {


// Movies the recorder writes and the common containers of imported movies.
// Bare H.264 and HEVC streams are movies without a container; they are recognised by their start
// codes and parameter sets, not by a file name.
constexpr const char* kMovieDemuxers = "mov,matroska,webm,mpegts,avi,flv,mpeg,ogg,h264,hevc";
// Still pictures, each read by its content (never by a file-name pattern).
constexpr const char* kPictureDemuxers =
    "png_pipe,jpeg_pipe,webp_pipe,bmp_pipe,tiff_pipe,gif,gif_pipe,pgm_pipe,ppm_pipe,pam_pipe,pbm_pipe,qoi_pipe,"
    "jpegxl_pipe,psd_pipe,pgx_pipe,dpx_pipe,exr_pipe,sgi_pipe,xbm_pipe,xpm_pipe,photocd_pipe,pictor_pipe,"
    "pcx_pipe,sunrast_pipe,j2k_pipe";

std::string quoted(const std::filesystem::path& file) { return "“" + file.filename().string() + "”"; }

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& reason, int systemError = 0,
                         MediaError::Kind kind = MediaError::Kind::cannotOpen) {
    throw MediaError(kind, quoted(file) + " could not be opened: " + reason + ".", systemError);
}

bool listed(const char* name, const char* list) { return name != nullptr && av_match_list(name, list, ',') > 0; }

// One open descriptor read through FFmpeg's custom I/O.
struct FileSource final : AvIoSource {
    int fd = -1;
    std::stop_token stop;
    ~FileSource() override {
        if (fd >= 0) ::close(fd);
    }

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<FileSource*>(opaque);
        for (;;) {
            if (self->stop.stop_requested()) return AVERROR_EXIT;
            const ssize_t n = ::read(self->fd, buffer, std::size_t(size));
            if (n > 0) return int(n);
            if (n == 0) return AVERROR_EOF;
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<FileSource*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat info {};
            if (::fstat(self->fd, &info) != 0) return AVERROR(errno);
            return info.st_size;
        }
        const off_t at = ::lseek(self->fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : std::int64_t(at);
    }
};

int interrupted(void* opaque) { return static_cast<const std::stop_token*>(opaque)->stop_requested() ? 1 : 0; }

}  // namespace

const char* allowedDemuxers(MediaInputKind kind) {
    return kind == MediaInputKind::movie ? kMovieDemuxers : kPictureDemuxers;
}

AvInputFormatPtr openMediaInput(const std::filesystem::path& file, MediaInputKind kind, std::stop_token stop) {
    // Non-blocking, so that opening a pipe or a device returns at once; only regular files pass.
    auto source = std::make_unique<FileSource>();
    source->stop = stop;
    source->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (source->fd < 0) {
        const int error = errno;
        if (error == ENOENT) refuse(file, "the file does not exist", ENOENT);
        refuse(file, std::strerror(error), error);
    }
    struct stat info {};
    if (::fstat(source->fd, &info) != 0) refuse(file, std::strerror(errno), errno);
    if (S_ISDIR(info.st_mode)) refuse(file, "it is a folder, not a file", EISDIR);
    if (!S_ISREG(info.st_mode)) refuse(file, "it is not an ordinary file");
    // Reads of a regular file never block; the flag only mattered for the open.
    ::fcntl(source->fd, F_SETFL, ::fcntl(source->fd, F_GETFL) & ~O_NONBLOCK);

    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    if (buffer == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for reading " + quoted(file), ENOMEM);
    AVIOContext* rawIo =
        avio_alloc_context(buffer, kBufferSize, 0, source.get(), &FileSource::read, nullptr, &FileSource::seek);
    if (rawIo == nullptr) {
        av_free(buffer);
        throw MediaError(MediaError::Kind::outOfMemory, "out of memory for reading " + quoted(file), ENOMEM);
    }
    AvIoContextPtr io(rawIo);  // owns the source from here on
    source.release();

    // Identify the container ourselves, so that only the allowed demuxers are ever used.
    const AVInputFormat* format = nullptr;
    int rc = av_probe_input_buffer2(io.get(), &format, file.c_str(), nullptr, 0, 0);
    if (rc < 0 && rc != AVERROR_INVALIDDATA) {
        if (rc == AVERROR_EOF) refuse(file, "it is empty");
        refuse(file, avErrorText(rc), avSystemError(rc));
    }
    // A guess from the file name alone, or from a few bytes that happen to match, is no format.
    const char* name = format != nullptr && rc >= AVPROBE_SCORE_RETRY ? format->name : nullptr;
    if (kind == MediaInputKind::movie && listed(name, kPictureDemuxers) && !listed(name, kMovieDemuxers))
        refuse(file, "it is a still picture, not a movie", 0, MediaError::Kind::notMovie);
    if (!listed(name, allowedDemuxers(kind))) {
        refuse(file,
               kind == MediaInputKind::movie ? "it is not a movie this program can read"
                                             : "it is not a picture this program can read",
               AVERROR_INVALIDDATA);
    }

    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for reading " + quoted(file), ENOMEM);
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The stop token lives in the I/O source, which lives as long as the context.
    raw->interrupt_callback.callback = &interrupted;
    raw->interrupt_callback.opaque = &static_cast<FileSource*>(io->opaque)->stop;
    // Nothing the container names (reference movies, playlists) is opened besides this file.
    raw->protocol_whitelist = av_strdup("none");
    raw->format_whitelist = av_strdup(allowedDemuxers(kind));
    rc = avformat_open_input(&raw, file.c_str(), format, nullptr);
    if (rc < 0) {
        // FFmpeg has freed the context but leaves custom I/O to its maker (io, here).
        refuse(file, rc == AVERROR_INVALIDDATA ? "it is damaged beyond reading" : avErrorText(rc), avSystemError(rc));
    }
    io.release();  // now owned through the context (AvInputFormatFree)
    return AvInputFormatPtr(raw);
}

}  // namespace cvl
