#include "media/AssetWriter.h"

namespace cvl {

struct AssetWriterInput::Impl {};
struct WriterShared {
    AssetWriterStatus status = AssetWriterStatus::unknown;
};

AssetWriterInput::AssetWriterInput(MediaType type) : type_(type), impl_(std::make_unique<Impl>()) {}
AssetWriterInput::~AssetWriterInput() = default;

std::shared_ptr<AssetWriterInput> AssetWriterInput::video(const VideoSettings&) {
    return std::shared_ptr<AssetWriterInput>(new AssetWriterInput(MediaType::video));
}
std::shared_ptr<AssetWriterInput> AssetWriterInput::audio(const AudioSettings&) {
    return std::shared_ptr<AssetWriterInput>(new AssetWriterInput(MediaType::audio));
}
void AssetWriterInput::setExpectsMediaDataInRealTime(bool realTime) { realTime_ = realTime; }
bool AssetWriterInput::isReadyForMoreMediaData() const { return false; }
bool AssetWriterInput::append(const SampleBuffer&) { return false; }
void AssetWriterInput::markAsFinished() {}
void AssetWriterInput::requestMediaDataWhenReady(SerialQueue&, std::function<void()>) {}

AssetWriter::AssetWriter(const std::filesystem::path& url, FileType fileType)
    : url_(url), fileType_(fileType), shared_(std::make_shared<WriterShared>()) {}
AssetWriter::~AssetWriter() = default;
void AssetWriter::setMovieFragmentInterval(MediaTime) {}
void AssetWriter::setShouldOptimizeForNetworkUse(bool) {}
bool AssetWriter::canAdd(const AssetWriterInput&) const { return false; }
void AssetWriter::add(std::shared_ptr<AssetWriterInput>) { throw MediaError("not available yet"); }
bool AssetWriter::startWriting() { return false; }
void AssetWriter::startSession(MediaTime) {}
void AssetWriter::endSession(MediaTime) {}
void AssetWriter::finishWriting(std::function<void()> completion) {
    if (completion) completion();
}
void AssetWriter::cancelWriting() {}
AssetWriterStatus AssetWriter::status() const { return shared_->status; }
std::optional<MediaError> AssetWriter::error() const { return std::nullopt; }

}  // namespace cvl
