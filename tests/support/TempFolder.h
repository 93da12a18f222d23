#pragma once
// A fresh private folder under the system's temporary folder, made with mkdtemp so tests running
// in parallel never share one, and removed with everything in it when the object goes away.
//
//   test::TempFolder dir;                   // throws std::runtime_error when it cannot be made
//   writeSomething(dir / "screen.mov");

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace cvl::test {

class TempFolder {
public:
    // `prefix` only makes leftovers of a crashed run easy to recognise.
    explicit TempFolder(const std::string& prefix = "cvl-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace cvl::test
