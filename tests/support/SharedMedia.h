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
//   const auto movies = test::sharedFolder("imports", commands, [&](const fs::path& folder) {...});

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

namespace detail {

// `name`-<hash of recipe> in the shared folder.
inline std::filesystem::path sharedPlace(const std::string& name, const std::string& recipe) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : recipe) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return sharedMediaFolder() / (name + "-" + hex);
}

// Makes `done` once, under a lock on `place`: `make` writes the path it is given (`aside` with a
// unique suffix), which is then renamed to `done`. False when making it failed.
inline bool makeOnce(const std::filesystem::path& place, const std::filesystem::path& done,
                     const std::function<std::filesystem::path(const std::string& unique)>& aside,
                     const std::function<bool(const std::filesystem::path&)>& make) {
    std::error_code error;
    if (std::filesystem::exists(done, error)) return true;
    std::filesystem::create_directories(place.parent_path(), error);
    // Held while making; closed on exec, so the ffmpeg a maker starts never keeps it.
    const int lock = ::open((place.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const auto unlock = [lock] {
        if (lock >= 0) ::close(lock);
    };
    if (std::filesystem::exists(done, error)) {
        unlock();
        return true;
    }
    // Written aside and renamed into place: what is there under its own name is always whole.
    static std::atomic<int> serial{0};
    const std::filesystem::path making = aside(std::to_string(::getpid()) + "-" + std::to_string(serial++));
    const bool made = make(making);
    if (made) std::filesystem::rename(making, done, error);
    const bool ok = made && !error;
    if (!ok) std::filesystem::remove_all(making, error);
    unlock();
    return ok;
}

}  // namespace detail

// The file `name`-<hash of recipe>/`name`.`extension` in the shared folder, made by `make` (which
// writes the path it is given, with the same extension) unless it is there already. Empty when
// making it failed.
inline std::filesystem::path sharedFile(const std::string& name, const std::string& extension,
                                        const std::string& recipe,
                                        const std::function<bool(const std::filesystem::path&)>& make) {
    const std::filesystem::path own = detail::sharedPlace(name, recipe);
    const std::filesystem::path file = own / (name + "." + extension);
    const auto aside = [&](const std::string& unique) {
        std::error_code error;
        std::filesystem::create_directories(own, error);
        return own / (".making-" + unique + "." + extension);
    };
    return detail::makeOnce(own, file, aside, make) ? file : std::filesystem::path();
}

// Files that one recipe makes together (one ffmpeg run writes several at less cost than one run
// each): the folder `name`-<hash of recipe> that holds them, made by `make` (which fills the empty
// folder it is given) unless it is there already. Empty when making it failed.
inline std::filesystem::path sharedFolder(const std::string& name, const std::string& recipe,
                                          const std::function<bool(const std::filesystem::path&)>& make) {
    const std::filesystem::path own = detail::sharedPlace(name, recipe);
    const auto aside = [&](const std::string& unique) {
        const std::filesystem::path making = own.parent_path() / (".making-" + own.filename().string() + "-" + unique);
        std::error_code error;
        std::filesystem::create_directories(making, error);
        return making;
    };
    return detail::makeOnce(own, own, aside, make) ? own : std::filesystem::path();
}

}  // namespace cvl::test
