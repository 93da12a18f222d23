#pragma once
// Movies that many test processes read and none changes, made once per test run rather than once
// per process (each test case is a process of its own).
//
// Each is a file in one folder of the build tree, in a folder of its own named after what it is
// and a hash of the command that makes it (the file keeps its plain name, which some tests read
// back), so a changed recipe is a new file. The first process that asks for a
// file makes it while holding a lock on its name; the others wait for that lock and then read
// the file in place. The ctest fixture "shared_media" empties the folder before any test that
// uses it starts, so every run makes its movies afresh (with the ffmpeg it has); a test program
// run on its own keeps what earlier runs made.
//
//   const auto movie = test::sharedFile("numbered", "mp4", command, [&](const fs::path& to) {...});
//   if (movie.empty()) ...   // making it failed

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace cvl::test {

inline std::filesystem::path sharedMediaFolder() {
#ifdef CVL_TEST_MEDIA_DIR
    return CVL_TEST_MEDIA_DIR;
#else
    return std::filesystem::temp_directory_path() / "cvl-test-media";
#endif
}

// The file `name`-<hash of recipe>/`name`.`extension` in the shared folder, made by `make` (which
// writes the path it is given, with the same extension) unless it is there already. Empty when
// making it failed.
inline std::filesystem::path sharedFile(const std::string& name, const std::string& extension,
                                        const std::string& recipe,
                                        const std::function<bool(const std::filesystem::path&)>& make) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : recipe) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    const std::filesystem::path folder = sharedMediaFolder();
    const std::filesystem::path own = folder / (name + "-" + hex);
    const std::filesystem::path file = own / (name + "." + extension);
    std::error_code error;
    if (std::filesystem::exists(file, error)) return file;
    std::filesystem::create_directories(own, error);
    // Held while making; closed on exec, so the ffmpeg a maker starts never keeps it.
    const int lock = ::open((own.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const auto unlock = [lock] {
        if (lock >= 0) ::close(lock);
    };
    if (std::filesystem::exists(file, error)) {
        unlock();
        return file;
    }
    // Written aside and renamed into place: a file under its own name is always whole.
    static std::atomic<int> serial{0};
    const std::filesystem::path making =
        own / (".making-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "." + extension);
    const bool made = make(making);
    if (made) std::filesystem::rename(making, file, error);
    const bool ok = made && !error;
    if (!ok) std::filesystem::remove(making, error);
    unlock();
    return ok ? file : std::filesystem::path();
}

}  // namespace cvl::test
