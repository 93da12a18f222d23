#pragma once
// The eight background gradient presets a project can name by index. Constant data: safe to read
// from any thread.

#include "model/Project.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace cvl::Gradients {

struct Preset {
    std::string_view name;  // shown to the user
    RGBA a;                 // sRGB colour at the frame's top-left corner
    RGBA b;                 // sRGB colour at the frame's bottom-right corner
};

inline constexpr std::array<Preset, 8> all{{
    {"Ocean", {0.15, 0.39, 0.92, 1}, {0.36, 0.82, 0.98, 1}},
    {"Sunset", {0.98, 0.45, 0.25, 1}, {0.93, 0.25, 0.55, 1}},
    {"Grape", {0.42, 0.22, 0.86, 1}, {0.85, 0.36, 0.85, 1}},
    {"Mint", {0.08, 0.66, 0.52, 1}, {0.55, 0.92, 0.70, 1}},
    {"Peach", {1.00, 0.76, 0.55, 1}, {1.00, 0.52, 0.62, 1}},
    {"Night", {0.06, 0.09, 0.28, 1}, {0.32, 0.15, 0.52, 1}},
    {"Lemon", {0.98, 0.84, 0.25, 1}, {0.50, 0.84, 0.35, 1}},
    {"Sky", {0.68, 0.84, 1.00, 1}, {0.95, 0.78, 1.00, 1}},
}};

// The preset a background's gradient index names: the index modulo 8, counted from the end when
// negative (-1 is "Sky"), so every index names one.
const Preset& preset(std::int64_t index);

}  // namespace cvl::Gradients
