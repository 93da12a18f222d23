// Feeds arbitrary bytes to the media reading path as imports and exports use it: the bytes become
// a file, which is opened and probed as a movie (Asset), whose first video and sound track are
// then decoded for their first frames (the readers' source decoders), and which is also read as a
// picture (a background image). Every failure must be a MediaError; nothing may crash, hang,
// leak or read out of bounds, and a decoded frame must have the size it claims.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/Asset.h"
#include "base/MediaError.h"
#include "media/Picture.h"
#include "media/composition/SourceDecoders.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_media_input: %s\n", what);
    std::abort();
}

// One private file per fuzzing process, rewritten for every input.
const std::string& inputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/cvl-fuzz-media-" + std::to_string(::getpid()) + ".bin";
    }();
    return path;
}

bool writeInput(const std::uint8_t* data, std::size_t size) {
    FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

void decodeVideo(const cvl::AssetTrack& track) {
    cvl::detail::VideoSourceDecoder decoder(inputPath(), track.streamIndex);
    for (double t : {0.0, 0.04, 0.1, 0.5}) {
        const auto frame = decoder.frameAt(t);
        if (frame && (frame->width() <= 0 || frame->height() <= 0)) fail("a decoded frame has no size");
    }
}

void decodeSound(const cvl::AssetTrack& track) {
    cvl::detail::AudioSourceReader reader(inputPath(), track.streamIndex);
    std::vector<float> samples(2 * 4096);
    const std::size_t got = reader.read(samples.data(), 4096);
    if (got > 4096) fail("the sound reader gave more than it was asked for");
    reader.seek(0.5);
    reader.read(samples.data(), 1024);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!writeInput(data, size)) return 0;
    try {
        const auto asset = cvl::Asset::open(inputPath());
        const auto videos = asset->tracks(cvl::MediaType::video);
        const auto sounds = asset->tracks(cvl::MediaType::audio);
        if (!videos.empty()) decodeVideo(videos.front());
        if (!sounds.empty()) decodeSound(sounds.front());
    } catch (const cvl::MediaError&) {
        // Refused or unreadable: the answer every bad input should get.
    }
    try {
        const auto picture = cvl::decodePicture(inputPath());
        if (!picture || picture->width() <= 0 || picture->height() <= 0) fail("a picture without a size");
    } catch (const cvl::MediaError&) {}
    return 0;
}
