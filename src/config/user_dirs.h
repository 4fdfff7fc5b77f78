// The user's pictures folder, where screenshots go: XDG_PICTURES_DIR as the desktop's
// user-dirs.dirs file sets it ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs),
// else ~/Pictures; and the videos folder, where recordings go, found the same way. The file is
// only read; nothing here creates the folder. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::config {

// XDG_PICTURES_DIR from the text of a user-dirs.dirs file, for the home folder `home`: the
// last line that sets it, in the file's own form ("$HOME/Pictures" or an absolute path, in
// double quotes, a backslash taking the next character as it is). Empty when no line sets it
// in that form.
std::string PicturesDirFromUserDirs(std::string_view user_dirs, const std::string& home);
// The same for any key of the file, such as XDG_VIDEOS_DIR.
std::string UserDirFromUserDirs(std::string_view user_dirs, std::string_view key,
                                const std::string& home);

// Where the user-dirs.dirs file is for these values of XDG_CONFIG_HOME (null when unset; a
// relative one counts as unset) and of the home folder.
std::string UserDirsPath(const char* xdg_config_home, const std::string& home);

// The pictures folder for this process: reads the environment (HOME, else the password
// database) and the user-dirs.dirs file. Fails only when no home folder can be found.
base::Result<std::string> PicturesDir();
// The videos folder, where recordings started with R go: XDG_VIDEOS_DIR, else ~/Videos.
base::Result<std::string> VideosDir();

}  // namespace corvane::config
