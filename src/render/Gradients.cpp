/*
 * Looks up a gradient preset by wrapped index.
 */
#include "render/Gradients.h"

namespace cvl::Gradients {

const Preset& preset(std::int64_t index) {
    constexpr auto n = static_cast<std::int64_t>(all.size());
    // % keeps the sign: -9 gives -1, then 7.
    const std::int64_t i = ((index % n) + n) % n;
    return all[static_cast<std::size_t>(i)];
}

}  // namespace cvl::Gradients
