/*
 * Finds the user's base folders from the environment, with fixed fallbacks. Nothing is cached or
 * created: each call reads the variables again and returns a path that may not exist.
 */
#include "base/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace cvl::userFolders {

namespace fs = std::filesystem;

namespace {

// The variable's value when it is an absolute path.
const char* absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

fs::path home() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && user->pw_dir[0] != '\0')
        return user->pw_dir;
    // The error_code form reports a missing temporary folder without throwing, so /tmp is the last
    // resort.
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

fs::path dataHome() {
    if (const char* xdg = absoluteVariable("XDG_DATA_HOME")) return xdg;
    return home() / ".local" / "share";
}

fs::path cacheHome() {
    if (const char* xdg = absoluteVariable("XDG_CACHE_HOME")) return xdg;
    return home() / ".cache";
}

std::vector<fs::path> dataDirs() {
    std::vector<fs::path> dirs;
    if (const char* list = std::getenv("XDG_DATA_DIRS")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            // Without a colon the count is npos and substr takes the whole rest. "/a::b:/c" yields
            // /a and /c, as the empty and the relative entry are skipped.
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // Also reached when the variable is set but holds no absolute folder.
    if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
    return dirs;
}

}  // namespace cvl::userFolders
