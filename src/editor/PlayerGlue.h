#pragma once
// The preview player as the editor makes it: callbacks delivered through the Qt event loop of the
// main thread, sound through the PulseAudio output (silent when there is no sound server).

#include <memory>

#include "media/Player.h"

namespace cvl {

// The executor posts to the application object's thread (the main thread); call after the
// QCoreApplication exists.
MainExecutor qtMainExecutor();

std::unique_ptr<Player> makePreviewPlayer();

}  // namespace cvl
