#include "config/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace corvane::config {
namespace {

TEST(PicturesDirTest, UserDirsLines) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", "/home/u/Pictures"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
       "/home/u/Bilder"},
      {"XDG_PICTURES_DIR=\"/srv/shots\"", "/srv/shots"},          // absolute, no newline at the end
      {"  XDG_PICTURES_DIR = \"$HOME/a b\"\r\n", "/home/u/a b"},  // blanks, CRLF
      {"XDG_PICTURES_DIR=\"$HOME/q\\\"uote\\\\d\"\n", "/home/u/q\"uote\\d"},
      {"XDG_PICTURES_DIR=\"$HOME\"\n", "/home/u"},
      // A later line wins, as when a shell reads the file; an unusable line changes nothing.
      {"XDG_PICTURES_DIR=\"$HOME/one\"\nXDG_PICTURES_DIR=\"$HOME/two\"\n", "/home/u/two"},
      {"XDG_PICTURES_DIR=\"$HOME/one\"\nXDG_PICTURES_DIR=\"relative\"\n", "/home/u/one"},
      // Not the file's form: nothing.
      {"XDG_PICTURES_DIR=\"relative/dir\"\n", ""},
      {"XDG_PICTURES_DIR=\"$HOMEDIR/x\"\n", ""},
      {"XDG_PICTURES_DIR=\"${HOME}/x\"\n", ""},
      {"XDG_PICTURES_DIR=$HOME/x\n", ""},
      {"XDG_PICTURES_DIR=\"$HOME/unterminated\n", ""},
      {"#XDG_PICTURES_DIR=\"$HOME/commented\"\n", ""},
      {"XDG_PICTURES_DIRS=\"$HOME/x\"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PicturesDirFromUserDirs(c.text, "/home/u"), c.want) << c.text;
  }
}

TEST(PicturesDirTest, UserDirsPathFollowsXdgConfigHome) {
  EXPECT_EQ(UserDirsPath("/cfg", "/home/u"), "/cfg/user-dirs.dirs");
  EXPECT_EQ(UserDirsPath(nullptr, "/home/u"), "/home/u/.config/user-dirs.dirs");
  EXPECT_EQ(UserDirsPath("", "/home/u"), "/home/u/.config/user-dirs.dirs");
  EXPECT_EQ(UserDirsPath("rel", "/home/u"), "/home/u/.config/user-dirs.dirs");
}

// The process environment and a real file, as the viewer meets them.
TEST(PicturesDirTest, FromTheEnvironmentAndTheFile) {
  auto home =
      std::filesystem::temp_directory_path() / ("corvane-userdirs-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / "cfg");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  EXPECT_EQ(PicturesDir().value(), (home / "Pictures").string());  // no file: ~/Pictures
  std::ofstream(home / "cfg" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Shots\"\n";
  EXPECT_EQ(PicturesDir().value(), (home / "Shots").string());
  unsetenv("XDG_CONFIG_HOME");  // ~/.config holds no file
  EXPECT_EQ(PicturesDir().value(), (home / "Pictures").string());
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace corvane::config
