// A throw-away directory tree standing in for a machine's /sys, /proc and /dev: files and links
// are written where the real ones would be, and the doctor reads them through Roots::Under.
// Removed with everything in it when the object goes away.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "doctor/system.h"

namespace corvane::testing {

class FakeTree {
 public:
  FakeTree() {
    char tmpl[] = "/tmp/corvane-doctor.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = tmpl;
  }
  ~FakeTree() {
    nftw(
        root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  const std::string& Root() const { return root_; }
  doctor::Roots Roots() const { return doctor::Roots::Under(root_); }
  std::string Path(const std::string& rel) const { return root_ + rel; }

  // Writes `content` at root + rel (an absolute path as the machine names it), making parents.
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    MakeParents(rel);
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << content;
    chmod(Path(rel).c_str(), mode);
  }
  void Dir(const std::string& rel) { MakeParents(rel + "/x"); }
  // A symbolic link at root + rel pointing at `target`, taken as it is (it may dangle).
  void Link(const std::string& rel, const std::string& target) {
    MakeParents(rel);
    if (symlink(target.c_str(), Path(rel).c_str()) != 0) ADD_FAILURE() << "symlink " << rel;
  }

 private:
  void MakeParents(const std::string& rel) {
    for (size_t i = 1; (i = rel.find('/', i)) != std::string::npos; ++i) {
      mkdir(Path(rel.substr(0, i)).c_str(), 0755);
    }
  }

  std::string root_;
};

}  // namespace corvane::testing
