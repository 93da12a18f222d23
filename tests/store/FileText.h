#pragma once
// Whole-file text reads and writes for the store tests, and the traces an interrupted atomic write
// would leave (with support/TempFolder.h, the folder they happen in).

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/TempFolder.h"

namespace cvl::test {

inline void writeText(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << file;
}

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a folder that start with a dot: what an interrupted atomic write would leave.
inline int hiddenEntries(const std::filesystem::path& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".")) ++n;
    return n;
}

}  // namespace cvl::test
