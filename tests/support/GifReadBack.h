#pragma once
// Reads an animated GIF back with giflib the way a viewer shows it: each frame drawn over the
// picture left by the ones before (transparent pixels keep what was there), with its delay,
// disposal, rectangle and the file's loop count.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <gif_lib.h>
}

namespace cvl::test {

struct GifFrameBack {
    int left = 0, top = 0, width = 0, height = 0;
    int delay = 0;  // hundredths of a second
    int disposal = 0;
    int transparent = NO_TRANSPARENT_COLOR;
    // The whole picture as shown after this frame, RGB, row by row.
    std::vector<std::uint8_t> shown;
};

struct GifBack {
    bool ok = false;
    std::string error;
    int width = 0, height = 0;
    std::optional<int> loopCount;  // from the NETSCAPE2.0 block; absent without one
    std::vector<GifFrameBack> frames;

    // The colour shown at (x, y) after frame i, as 0xRRGGBB.
    std::uint32_t at(std::size_t i, int x, int y) const {
        const std::uint8_t* p = frames[i].shown.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
    int totalDelay() const {
        int sum = 0;
        for (const auto& f : frames) sum += f.delay;
        return sum;
    }
};

inline GifBack readGif(const std::filesystem::path& file) {
    GifBack out;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(file.c_str(), &error);
    if (gif == nullptr) {
        out.error = GifErrorString(error);
        return out;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        out.error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &error);
        return out;
    }
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(out.width) * out.height * 3, 0);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = image.ExtensionBlocks[e];
            const ExtensionBlock& next = image.ExtensionBlocks[e + 1];
            if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::string(reinterpret_cast<const char*>(block.Bytes), 11) == "NETSCAPE2.0" && next.ByteCount >= 3 &&
                next.Bytes[0] == 1)
                out.loopCount = next.Bytes[1] | (next.Bytes[2] << 8);
        }
        GifFrameBack frame;
        GraphicsControlBlock gcb{};
        if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) {
            frame.delay = gcb.DelayTime;
            frame.disposal = gcb.DisposalMode;
            frame.transparent = gcb.TransparentColor;
        }
        const GifImageDesc& d = image.ImageDesc;
        frame.left = d.Left;
        frame.top = d.Top;
        frame.width = d.Width;
        frame.height = d.Height;
        const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
        for (int y = 0; y < d.Height; ++y) {
            for (int x = 0; x < d.Width; ++x) {
                const int index = image.RasterBits[y * d.Width + x];
                if (index == frame.transparent) continue;
                const int cx = d.Left + x, cy = d.Top + y;
                if (cx >= out.width || cy >= out.height || map == nullptr || index >= map->ColorCount) continue;
                std::uint8_t* p = canvas.data() + (static_cast<std::size_t>(cy) * out.width + cx) * 3;
                p[0] = map->Colors[index].Red;
                p[1] = map->Colors[index].Green;
                p[2] = map->Colors[index].Blue;
            }
        }
        frame.shown = canvas;
        out.frames.push_back(std::move(frame));
    }
    DGifCloseFile(gif, &error);
    out.ok = true;
    return out;
}

}  // namespace cvl::test
