// A private scratch directory for tests that write files, and small readers.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velqo::sim::test {

// Gives a test that writes files its own directory and lets it read back what was written. The
// destructor deletes one level deep, working from the names directory_entries returns, so a test
// must leave any subdirectory empty.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// A private directory for one test, removed with its files afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "velqo_manifest_XXXXXX";
    // mkdtemp replaces the X's in place. On failure path_ stays empty, and the destructor then has
    // nothing to remove.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    for (const std::string& name : directory_entries(path_)) {
      const std::string full = path_ + "/" + name;
      // rmdir fails on a plain file, which is then unlinked.
      if (rmdir(full.c_str()) != 0) unlink(full.c_str());
    }
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velqo::sim::test
