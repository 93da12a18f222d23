#pragma once
// The user's folders, by the XDG base-directory rules: a variable counts only when it holds an
// absolute path; otherwise the default under the home folder applies. The one place the program
// looks them up.

#include <filesystem>
#include <vector>

namespace cvl::userFolders {

// $HOME, else the home folder of the password database, else the temporary folder.
std::filesystem::path home();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cacheHome();
// The absolute folders of $XDG_DATA_DIRS in order, else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> dataDirs();

}  // namespace cvl::userFolders
