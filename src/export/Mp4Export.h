#pragma once
// The MP4 side of an export: the composition's frames, drawn in the encoder's 4:2:0 by the
// thread that converts the source pictures and appended by that same thread to the video encoder's
// queue, with the mixed sound pumped beside them.

#include <filesystem>
#include <string>

#include "export/ExportControl.h"
#include "media/WriterSettings.h"

namespace cvl {

class Mp4Export {
public:
    // Writes the composition, built at the export size and frame rate, as an MP4 file in `codec`
    // at `to` (where no file is any more), stopping when `job` is cancelled. Returns when the file
    // is complete; throws CVLError. Progress comes from the converting thread as frames reach the
    // encoder. `preset` is the encoder's preset when not empty (ExportOptions::encoderPreset).
    static void write(ExportControl& job, const BuiltComposition& built, VideoCodec codec,
                      const std::filesystem::path& to, const ExportProgress& progress,
                      const std::string& preset = {});
};

}  // namespace cvl
